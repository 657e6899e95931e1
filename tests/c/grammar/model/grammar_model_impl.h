// The grammar model behind grammar_model_ops.h: its state, the model of the engine's records, the
// operations and the checks. Private to the grammar model's own files (model.cpp and those beside it).
#ifndef PLENWOOD_TESTS_GRAMMAR_MODEL_IMPL_H
#define PLENWOOD_TESTS_GRAMMAR_MODEL_IMPL_H

#include "c/element.h"
#include "c/elementcustom.h"
#include "c/elementgrammar.h"
#include "c/elementkind.h"
#include "c/elementnumber.h"
#include "c/elementoffset.h"
#include "c/elementscript.h"
#include "c/elementstring.h"
#include "c/elementstructref.h"
#include "c/elementstructure.h"
#include "c/mask.h"
#include "c/record.h"
#include "c/scripts.h"
#include "c/structure.h"
#include "c/strutil.h"
#include "c/testing.h"
#include "c/twgrammar.h"

#include "tests/c/grammar/model/grammar_model_ops.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace grammar_model {

// What a vetoing callback answers.
constexpr RC kVeto = RC_CANCELED;

// ---- Fixed operands ----

inline std::string repeated(const char* piece, size_t times)
{
    std::string text;
    for (size_t i = 0; i < times; i++)
        text += piece;
    return text;
}

// Names: short ones that collide, ones that look like generated names, multibyte UTF-8, the empty name, and
// names over the 255 bytes a generated name may take, some with a character across the cut.
inline const std::vector<std::string>& namePool()
{
    static const std::vector<std::string> names = {"a",
                                                   "b",
                                                   "e",
                                                   "e",
                                                   "len",
                                                   "other",
                                                   "a-1",
                                                   "a-2",
                                                   "e-1",
                                                   "Alignment",
                                                   "Root node",
                                                   "\xc3\xa4",
                                                   "\xe6\x97\xa5\xe6\x9c\xac",
                                                   "\xf0\x9f\x98\x80x",
                                                   "x y",
                                                   "",
                                                   repeated("n", 300),
                                                   repeated("\xc3\xa9", 150),
                                                   repeated("\xe2\x82\xac", 100),
                                                   repeated("m", 253) + "\xf0\x9f\x98\x80",
                                                   repeated("k", 254) + "\xc3\xa9",
                                                   repeated("\xf0\x9f\x98\x80", 75),
                                                   repeated("q", 255),
                                                   repeated("q", 252) + "-1"};
    return names;
}

// Length and repeat texts: what they come to.
enum TextClass {
    TEXT_NONE,
    TEXT_CONSTANT,
    TEXT_VARIABLE,
    TEXT_BAD,     // does not parse
    TEXT_FAILING, // parses, but evaluating it fails
};

struct LengthText {
    const char* text;
    TextClass kind;
    int64_t value; // of a constant
};

inline const std::vector<LengthText>& lengthTexts()
{
    static const std::vector<LengthText> texts = {
        {nullptr, TEXT_NONE, 0},
        {"3 * 4", TEXT_CONSTANT, 12},
        {"4*2", TEXT_CONSTANT, 8},
        {"2 - 7", TEXT_CONSTANT, -5},
        {"0", TEXT_CONSTANT, 0},
        {"-1", TEXT_CONSTANT, -1},
        {"4611686018427387904", TEXT_CONSTANT, int64_t(1) << 62},
        {"len * 2", TEXT_VARIABLE, 0},
        {"other + 1", TEXT_VARIABLE, 0},
        {"3 +", TEXT_BAD, 0},
        {")(", TEXT_BAD, 0},
        {"", TEXT_BAD, 0},
        {"1/0", TEXT_FAILING, 0},
        {"a b", TEXT_FAILING, 0},
    };
    return texts;
}

inline const std::vector<int64_t>& lengthValues()
{
    static const std::vector<int64_t> values = {-1,        0,  1,  2,        3, 16, int64_t(1) << 62,
                                                INT64_MAX, -2, -5, INT64_MIN};
    return values;
}

// ---- Small helpers ----

inline std::string textOf(const TarnString* string)
{
    if (string == nullptr)
        return std::string();
    const char* text = StringGetUTF8String(string);
    return text != nullptr ? std::string(text) : std::string();
}

// The longest prefix of at most `limit` bytes that ends on a character boundary.
inline std::string cutUtf8(const std::string& text, size_t limit)
{
    if (text.size() <= limit)
        return text;
    size_t end = limit;
    while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80)
        end--;
    return text.substr(0, end);
}

inline bool validUtf8(const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        const uint8_t lead = static_cast<uint8_t>(text[i]);
        const size_t follow = lead < 0x80   ? 0
                              : lead < 0xC2 ? 9
                              : lead < 0xE0 ? 1
                              : lead < 0xF0 ? 2
                              : lead < 0xF5 ? 3
                                            : 9;
        if (follow == 9 || follow >= text.size() - i)
            return false;
        for (size_t k = 1; k <= follow; k++)
            if ((static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += follow + 1;
    }
    return true;
}

// A string of the default factory, released by the holder.
class Text {
public:
    explicit Text(const std::string* text)
    {
        if (text != nullptr)
            StringCreateFromUtf8String(&string_, nullptr, text->c_str());
    }
    ~Text()
    {
        if (string_ != nullptr)
            StringDestroy(string_);
    }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    TarnString* get() const { return string_; }

private:
    TarnString* string_ = nullptr;
};

// ---- The model ----

class ModelImpl;

inline ModelImpl*& currentModel()
{
    static ModelImpl* model = nullptr;
    return model;
}

// A change callback on a grammar, as the model knows the grammar's list of them.
struct Hook {
    enum Kind { RECORDER, FORWARDER, JUGGLER } kind;
    int target; // a forwarder's grammar, a juggler's index
};

struct GrammarState {
    Grammar* grammar = nullptr;
    int frees = 0;
    int handles = 0;         // the test's
    bool alive = true;       // members not yet released
    int depth = 0;           // the test's suspensions of the change callbacks
    std::vector<Hook> hooks; // in the order they were added
    Structure* start = nullptr;
    std::pair<bool, std::string> texts[7]; // name, file extension, UTI, author, email, description, file name
    bool complete = false;
    int recorders() const
    {
        return static_cast<int>(std::count_if(hooks.begin(), hooks.end(),
                                              [](const Hook& hook) { return hook.kind == Hook::RECORDER; }));
    }
};

// A script the test holds, with what it was last given.
struct ScriptState {
    int serial = 0;
    int context = -1; // the grammar its changes reach
    std::pair<bool, std::string> name, description, source{true, ""};
    uint32_t type = SCRIPT_TYPE_NONE;
};

struct StructState {
    int serial = 0;
    int frees = 0; // times the engine freed the record
    int grammar = 0;
    bool root = false;
    bool torn = false;
    int handles = 0; // the test's
    int uses = 0;    // the test's
    bool observer = false;
    std::vector<StructureElement*> list;
    Structure* parent = nullptr;
    Structure* enclosing = nullptr;
    StructureElement* own = nullptr;
    StructureElement* filler = nullptr;
    StructureElement* repeatCount = nullptr;
    int floating = 0;
    bool ownNamed = false;
};

struct ElemState {
    int serial = 0;
    int frees = 0;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_BINARY;
    int handles = 0;   // the test's
    int internal = 0;  // the test's internal references
    int referrers = 0; // the test's referrer references
    Structure* holder = nullptr;
    Structure* standsFor = nullptr; // the structure an own element stands for
    StructureElement* parent = nullptr;
    bool emptied = false;
    bool handled = false;          // has had a handle, so that losing the last one empties it
    bool referred = false;         // has had a referrer, whose going empties it when it has no handle
    bool internalReleased = false; // an internal reference went: the last one empties it without handles
    int idGrammar = -1;            // the grammar whose counter gave the id
    bool token = false;            // user data installed
    bool unused = false;           // the stored flag, which a setter compares with whether set or not
    bool unusedKnown = true;       // false once a copy or a take-over of the parent's may have stored it
    bool observed = false;         // the test's change callback is installed
};

// Ids seen in one grammar, with whose they are.
typedef std::vector<std::pair<uint32_t, const void*>> Ids;

struct Event {
    int level; // 0 grammar, 1 structure, 2 element, 3 a juggling grammar callback
    const void* who;
    bool before;
    uint32_t change;
    uint32_t scope;
    bool enabled; // structure level: the grammar's callbacks were on
    bool vetoed;
    int juggler; // level 3: which
};

struct StructureToken {
    Structure* structure;
    bool dropHandle; // the observer lets go of its handle when released
};

class ModelImpl {
public:
    explicit ModelImpl(Chooser& choose);
    ~ModelImpl();
    ModelImpl(const ModelImpl&) = delete;
    ModelImpl& operator=(const ModelImpl&) = delete;

    const std::string& problem() const { return problem_; }
    // How many of the last operations a report lists.
    void keepHistory(size_t length) { historyLength_ = length; }

    std::string step();
    std::string finish();

    // ---- Callbacks: every call recorded, a before-call now and then vetoed ----

    static RC onGrammarChange(Grammar* grammar, const GRAMMAR_CHANGE_DATA* change, void* context);
    static RC onStructureChange(Structure* structure, bool before, STRUCTURE_CHANGE change);
    static RC onElementChange(StructureElement* element, bool before, uint32_t change);
    static void recordFreed(void* block);
    static RC releaseElementToken(void* token);
    void* elementToken(StructureElement* e);
    static RC releaseStructureToken(void* data);

private:
    // What an element answers for each property it may take from its parent element, as text, so that two
    // answers (before and after a step, or of an element and its parent) compare field by field.
    typedef std::vector<std::pair<const char*, std::string>> View;

    // A list as it stood: each element with its serial, since a freed element's address may come back as a
    // new element's within one operation.
    typedef std::vector<std::pair<StructureElement*, int>> Listing;

    // A parent change with re-derive as the model sees it before the call.
    struct Rederive {
        Structure* s = nullptr;
        Structure* oldParent = nullptr;
        Structure* newParent = nullptr;
        Listing list;
        std::set<StructureElement*> equal;  // equal to the old parent's element at their place: they go
        std::set<StructureElement*> unused; // may go with a merge, their lengths may grow
        std::map<StructureElement*, View> views;
        View view;
        std::set<RC> failures;          // what the re-derivation may answer on its way
        std::string lists;              // for a report
        Listing parentList;             // the new parent's
        std::vector<Structure*> nested; // held in the tree, with a parent: a detach makes their names own
        std::map<StructureElement*, std::vector<StructureElement*>> chains; // parent elements, before
        std::set<std::string> unsure; // fields of the view no answer is expected for
    };

    // ---- Operation bookkeeping ----

    void beginOperation();

    // Operands of the running operation, for the report of a problem.
    void note(const std::string& text) { detail_ += text + " "; }

    enum HoldKind {
        STRUCTURE_HANDLE,
        STRUCTURE_USE,
        ELEMENT_HANDLE,
        ELEMENT_INTERNAL,
        ELEMENT_REFERRER,
        GRAMMAR_HANDLE,
        SCRIPT_HANDLE
    };

    RC release(HoldKind what, void* record);
    void remember();
    std::string withHistory(const std::string& problem) const;
    bool vetoHere();

    bool vetoed() const { return vetoedCall_ >= 0; }
    bool vetoedFirst() const { return vetoedCall_ == 0; }

    static std::string fail(const std::string& what) { return what; }

    std::string label(Structure* s);
    std::string label(StructureElement* e);

    // ---- Life of records as the model sees it ----

    bool live(Structure* s) const;
    bool usable(StructureElement* e) const;
    bool usable(const ElemState& state) const;
    int fillerHandles(StructureElement* e) const;
    int referrersOf(StructureElement* e) const;
    int elementHandles(StructureElement* e) const;

    // What live structures hold of elements, for a pass over all elements: handles on their alignment
    // elements, referrers on their repeat-count elements.
    struct StructureHeld {
        std::map<StructureElement*, int> handles;
        std::map<StructureElement*, int> referrers;
    };
    StructureHeld structureHeld() const;
    static int countIn(const std::map<StructureElement*, int>& counts, StructureElement* e);
    int elementHandles(StructureElement* e, const ElemState& state, const StructureHeld& held) const;
    int elementReferrers(StructureElement* e, const ElemState& state, const StructureHeld& held) const;
    bool keptWhole(StructureElement* e) const;
    int structureHandles(Structure* s) const;
    void tearDown(Structure* s);
    void empty(StructureElement* e);
    void setParent(StructureElement* e, StructureElement* parent);
    std::map<StructureElement*, int> internalsLinked() const;
    void settle();
    void grammarReleased(GrammarState& g);
    Structure* track(Structure* s, int grammar);
    StructureElement* track(StructureElement* e, STRUCTURE_ELEMENT_TYPE kind);
    void createGrammar(int index);
    void forgetFreed();

    // ---- Picking operands ----

    void inSerialOrder(std::vector<Structure*>* records) const;
    void inSerialOrder(std::vector<StructureElement*>* records) const;
    std::vector<Structure*> liveStructures(int grammar = -1, bool roots = true) const;

    // The records in serial order, without looking each up again.
    template <typename Record>
    static std::vector<Record*> bySerial(std::vector<std::pair<int, Record*>>* found)
    {
        std::sort(found->begin(), found->end());
        std::vector<Record*> out;
        out.reserve(found->size());
        for (const auto& record : *found)
            out.push_back(record.second);
        return out;
    }

    template <typename Filter> std::vector<StructureElement*> usableElements(Filter keep) const
    {
        std::vector<std::pair<int, StructureElement*>> found;
        for (const auto& e : elements_)
            if (usable(e.second) && keep(e.first, e.second))
                found.push_back({e.second.serial, e.first});
        return bySerial(&found);
    }

    std::vector<StructureElement*> allUsableElements() const;

    template <typename T> T pick(const std::vector<T>& items)
    {
        if (items.empty())
            return T();
        return items[choose_.below(static_cast<uint32_t>(items.size()))];
    }

    bool aliveGrammar(int g) const { return grammars_[g].alive && grammars_[g].handles > 0; }

    std::string pickName(Structure* structure, bool* none);
    StructureElement* pickBinary(bool listed);
    int64_t pickLength();
    int32_t pickIndex(int32_t count, bool insertion);

    // ---- Reading the engine ----

    bool lookup(Structure* s, const std::string* name, StructureElement** found);
    bool taken(Structure* s, const std::string& name);
    bool nameOf(StructureElement* e, std::string* name);
    std::string predictUnique(Structure* s, const std::string& name, bool bracketed);
    std::map<const void*, std::pair<bool, std::string>> nameSnapshot();

    struct LengthRead {
        bool set = false;
        bool text = false;
        int64_t value = 0;
        LENGTH_UNIT unit = LENGTH_BYTE;
    };

    LengthRead lengthOf(StructureElement* e, bool inherit);
    bool unusedOf(StructureElement* e);

    // ---- Chains, as the model holds them ----

    bool structureChainHas(Structure* from, Structure* target, bool enclosing) const;
    bool elementChainHas(StructureElement* from, StructureElement* target) const;
    StructureElement* effectiveFiller(Structure* s, std::set<Structure*>* asked);
    StructureElement* effectiveFiller(Structure* s);

    // ---- Reading the model back after an operation whose end the model cannot tell ----

    void resync();
    void readLinks(Structure* s);
    static Structure* ownedStructure(StructureElement* e);
    Structure* adoptElement(StructureElement* e);
    void adoptStructure(Structure* t);

    // ---- Checks ----

    std::string checkEvents(RC rc, bool refused);
    std::string checkFirstGrammarChange(uint32_t kind, uint32_t scope);

    // The common end of a change the model follows: the answer checked and, once the change went through,
    // the grammar's first notification; then the model takes the change (`take` may report a problem).
    template <typename Take>
    std::string changeAccepted(const char* name, RC rc, const std::vector<RC>& expected, bool refusal,
                               uint32_t kind, uint32_t scope, Take take)
    {
        std::string found = settleCall(name, rc, expected, refusal);
        if (!found.empty() || vetoed() || rc != RC_SUCCESS)
            return found;
        found = checkFirstGrammarChange(kind, scope);
        if (!found.empty())
            return found;
        if constexpr (std::is_void<decltype(take())>::value) {
            take();
            return std::string();
        } else {
            return take();
        }
    }

    std::string checkAll();
    std::string checkStructure(Structure* s, size_t bound, Ids* ids);
    std::string noStaleEntry(Structure* s);
    std::string checkNodes(Grammar* grammar, const std::vector<StructureElement*>& list);
    std::string structureGettersAnswer(Structure* s);
    std::string checkElement(StructureElement* e, size_t bound, Ids* ids, int referrersHeld, int fillerHeld);
    int expectedStructureTokens() const;

    // ---- Operations ----

    enum Operation {
        OP_CREATE_STRUCTURE,
        OP_CREATE_ELEMENT,
        OP_ADD_ELEMENT,
        OP_ADD_STRUCTURE,
        OP_DELETE,
        OP_RENAME_ELEMENT,
        OP_RENAME_STRUCTURE,
        OP_STRUCTURE_PARENT,
        OP_ENCLOSING,
        OP_ELEMENT_PARENT,
        OP_ELEMENT_LENGTH,
        OP_STRUCTURE_LENGTH,
        OP_UNUSED,
        OP_ELEMENT_PROPERTY,
        OP_STRUCTURE_PROPERTY,
        OP_REPEAT,
        OP_FLOATING,
        OP_SUSPEND,
        OP_RESUME,
        OP_STRUCTURE_REFERENCE,
        OP_ELEMENT_REFERENCE,
        OP_GRAMMAR_REFERENCE,
        OP_STRUCTURE_OBSERVER,
        OP_ELEMENT_OBSERVER,
        OP_GRAMMAR_CALLBACK,
        OP_START,
        OP_REPEAT_COUNT_ELEMENT,
        OP_ALIGNMENT_ELEMENT,
        OP_UNIQUE_NAME,
        OP_ADD_UNUSED,
        OP_DERIVE,
        OP_COPY_ELEMENT,
        OP_COPY_STRUCTURE,
        OP_COMPARE,
        OP_APPLY_PARENT,
        OP_TAKE_OVER,
        OP_GRAMMAR_NODE,
        OP_INHERITED_PROPERTY,
        OP_SET_KIND,
        OP_KIND_SETTER,
        OP_SCRIPT,
        OP_GRAMMAR_ATTRIBUTE,
        OP_FORWARDER,
        OP_JUGGLING,
        OP_COUNT
    };

    std::string runOperation();
    std::string settleCall(const char* name, RC rc, const std::vector<RC>& expected, bool refusal = false,
                           bool silent = false);
    void noteFillerName(StructureElement* e);
    std::string unchangedNames(const std::map<const void*, std::pair<bool, std::string>>& before);
    std::string createStructure();
    std::string createElement();
    std::string addElement();
    std::string addUnused();
    std::string addStructure();
    std::string addTo(Structure* t, StructureElement* e, Grammar* grammar = nullptr);
    bool uniqueNameRefused(Structure* t, StructureElement* e, const std::string& unique);

    std::string deleteElement() { return deleteAt(pick(liveStructures()), nullptr); }

    std::string deleteAt(Structure* t, Grammar* grammar);
    static bool addLengths(const LengthRead& a, const LengthRead& b, LengthRead* sum);
    void takeOut(Structure* t, StructureElement* e);
    std::string renameElement();
    std::string renameStructure(Structure* s, StructureElement* through = nullptr);
    std::string inheritedName(Structure* s, bool* present);
    bool nameClashes(Structure* s, const std::string& name);
    std::vector<Structure*> namelessHeirs(Structure* s) const;
    Structure* listedIn(Structure* s) const;
    bool heirsClash(Structure* s, bool oldNamed, const std::string& oldName, const std::string& newName);
    RC parentChange(Structure* s, Structure* parent);
    void parentTaken(Structure* s, Structure* parent);
    std::string structureParent();

    // The end of a parent change. Refused up front it sends nothing; with re-derive the lists follow, which
    // the model reads back and checks (afterRederive), and the re-derivation may fail on its way.
    template <typename Take>
    std::string parentChanged(const char* name, RC rc, RC upFront, const Rederive* r, Take take)
    {
        if (r == nullptr)
            return changeAccepted(name, rc, {upFront}, true, GRAMMAR_CHANGE_PROPERTY, GRAMMAR_SCOPE_MAPPING,
                                  take);
        std::vector<RC> expected = {RC_SUCCESS};
        expected.insert(expected.end(), r->failures.begin(), r->failures.end());
        std::string found = settleCall(name, rc, expected, false);
        if (!found.empty() || vetoed())
            return found;
        if (rc == RC_SUCCESS) {
            found = checkFirstGrammarChange(GRAMMAR_CHANGE_PROPERTY, GRAMMAR_SCOPE_MAPPING);
            if (!found.empty())
                return found;
            take();
        }
        resync();
        // Letting go of the parent had the elements take what they inherit as their own, the unused flag
        // among it.
        if (r->newParent == nullptr) {
            std::vector<Structure*> detached = r->nested;
            detached.push_back(r->s);
            for (Structure* t : detached)
                if (live(t))
                    for (StructureElement* e : structures_[t].list)
                        elements_[e].unusedKnown = false;
        }
        // Letting go of the parent had the structures in the tree make their names their own; one that
        // stopped on the way (a veto or a failure) left those after it as they were.
        for (Structure* nested : r->nested) {
            if (!live(nested))
                continue;
            StructState& state = structures_[nested];
            std::string name;
            StructureElement* found = nullptr;
            const bool named = state.own != nullptr && nameOf(state.own, &name);
            state.ownNamed =
                named && (rc == RC_SUCCESS ||
                          (elements_[state.own].holder != nullptr &&
                           lookup(elements_[state.own].holder, &name, &found) && found == state.own));
        }
        return rc == RC_SUCCESS ? afterRederive(*r) : std::string();
    }

    std::string enclosingStructure();
    std::string elementParent();
    std::string refusedQuietly(RC rc);
    std::string elementLength();
    std::string structureLength();
    std::string elementUnused();
    std::string elementProperty();
    std::string structureProperty();
    std::string structureRepeat();
    std::string floatingStructure();
    std::string suspend();
    std::string resume();
    std::string structureReference();
    std::string elementReference();
    std::string grammarReference();
    std::string structureObserver();

    // The user data installed on a structure, which the engine does not hand back.

    std::string elementObserver();
    std::string grammarCallback();
    std::string startStructure();
    std::string repeatCountElement();
    std::string alignmentElement();
    std::string uniqueName();

    // ---- Inheritance: what elements and structures answer, and what compares equal ----

    static std::string valueText(const Value* value);
    static std::string colorText(const RGBCOLOR* color);
    View elementView(StructureElement* e, bool structureKind);
    View structureView(Structure* s);
    static std::string viewDifference(const View& expected, const View& got,
                                      const std::set<std::string>& skip = {});
    Structure* effectiveStructure(StructureElement* e) const;
    size_t treeSize(Structure* s) const;
    size_t treeSize(Structure* s, std::set<Structure*>* path) const;
    bool derivationLoops(Structure* s, Structure* into = nullptr);
    bool loopsFrom(Structure* s, Structure* into, std::set<Structure*>* done, std::set<Structure*>* path);
    bool roomFor(size_t records) const;
    bool comparesWithItself(Structure* s, int depth = 0);
    bool elementComparesWithItself(StructureElement* e);
    bool comparesWithCopy(Structure* s, int depth = 0);
    bool scriptless(StructureElement* e);
    bool elementComparesWithCopy(StructureElement* e);
    std::string inheritedProperty();
    std::string elementRepeat(StructureElement* e);

    // ---- Inheritance: operations ----

    size_t freeElements() const;
    std::string takeHandedOut(StructureElement* e);
    std::string placeHandedOut(StructureElement* e);
    std::set<RC> linkRefusals(const std::vector<StructureElement*>& list, Structure* parent, Structure* root,
                              Structure* into, int depth = 0);
    Rederive beforeRederive(Structure* s, Structure* newParent);
    void nestedWithParents(Structure* s, std::vector<Structure*>* out, int depth);
    bool heldBeyond(StructureElement* e, const Rederive& r);
    std::string afterRederive(const Rederive& r);
    std::string parentNamesPresent(Structure* s, Structure* parent, const Listing& earlier, size_t before);
    std::string listText(Structure* s);
    Listing listing(Structure* s) const;
    size_t positionOf(const std::vector<StructureElement*>& now,
                      const std::pair<StructureElement*, int>& entry) const;
    bool inListing(const Listing& list, StructureElement* e) const;
    std::string derivedFrom(Structure* s, const Listing& before, Structure* parent,
                            const Listing& parentBefore);
    std::string deriveElement();
    std::string copyElement();
    bool unlistedCustomScripts();
    bool vetoedFloatingAddition() const;
    std::string copyStructure();
    std::string placeCopy(Structure* copy);
    void knowOwnElement(Structure* s, StructureElement* own);
    Structure* rootOf(int g);
    std::string compare();
    std::string applyParent();

    static const char* kindName(STRUCTURE_ELEMENT_TYPE kind) { return StructureElementTypeName(kind, false); }

    std::string takeOver();
    std::vector<StructureElement*> takenInto(const std::vector<StructureElement*>& theirs, size_t upTo);
    std::vector<Structure*> usableStructuresWithParent() const;
    std::string grammarNode();

    // ---- Element kinds: every kind made, changed into every other, and its own setters ----

    static bool listedScriptType(uint32_t type);
    static bool ownLengthKind(STRUCTURE_ELEMENT_TYPE kind);
    STRUCTURE_ELEMENT_TYPE pickKind();
    std::string kindDefaultsHold(StructureElement* e, STRUCTURE_ELEMENT_TYPE kind, bool defaults);

    // What the kind getters answer for the element, family by family; an element of another kind answers
    // as no element does. Every getter answers RC_SUCCESS.
    struct KindAnswers {
        std::vector<std::pair<STRUCTURE_ELEMENT_TYPE, std::string>> fields;
        const char* failed = nullptr;
    };

    KindAnswers kindAnswers(StructureElement* e);
    static bool ofFamily(STRUCTURE_ELEMENT_TYPE kind, STRUCTURE_ELEMENT_TYPE family);
    std::string otherKindsAnswerAsNone(StructureElement* e);
    std::string setKind();
    Script* pickScript(bool make);
    void trackScript(Script* script);
    std::string scriptLabel(Script* script);
    // One call of a kind's setter as kindSetter's steps fill it in: the element and the setter, what the call
    // answered, how its change is announced and what the element must read back after it.
    struct KindSetterCall {
        StructureElement* e = nullptr;
        uint32_t which = 0;
        bool right = false; // the element is of the setter's kind
        RC expected = RC_SUCCESS;
        uint32_t kind = GRAMMAR_CHANGE_PROPERTY;
        uint32_t scope = GRAMMAR_SCOPE_MAPPING;
        bool silent = false;
        // The own values a right-kind setter is expected to leave, read back after the call.
        std::function<std::string()> readBack = [] { return std::string(); };
        const NumberKindData* number = nullptr; // the element's, when it is of the setter's kind
        const StringKindData* string = nullptr;
        const OffsetKindData* offset = nullptr;
        RC rc = RC_SUCCESS;
        const char* name = "kind setter";
    };
    typedef std::optional<std::string> (ModelImpl::*KindSetterStep)(KindSetterCall& call);
    std::string kindSetter();
    // The steps of kindSetter, one per setter: each calls its setter and fills in the call, or answers
    // the operation's end itself.
    std::optional<std::string> numberTypeSetter(KindSetterCall& call);
    std::optional<std::string> numberFieldSetter(KindSetterCall& call);
    std::optional<std::string> valueExpressionSetter(KindSetterCall& call);
    std::optional<std::string> numberLengthSetter(KindSetterCall& call);
    std::optional<std::string> maskAdder(KindSetterCall& call);
    std::optional<std::string> stringTypeSetter(KindSetterCall& call);
    std::optional<std::string> encodingSetter(KindSetterCall& call);
    std::optional<std::string> delimiterSetter(KindSetterCall& call);
    std::optional<std::string> stringLengthSetter(KindSetterCall& call);
    std::optional<std::string> stringFactorySetter(KindSetterCall& call);
    std::optional<std::string> grammarRefSetter(KindSetterCall& call);
    std::optional<std::string> scriptHolderSetter(KindSetterCall& call);
    std::optional<std::string> elementScriptSetter(KindSetterCall& call);
    std::string offsetSetter(StructureElement* e, uint32_t which);
    std::optional<std::string> offsetLengthSetter(KindSetterCall& call);
    std::optional<std::string> offsetReferenceSetter(KindSetterCall& call);
    std::string structureSetter(StructureElement* e);

    // ---- Scripts: made, added to grammars, changed while their grammar lives and after it went ----

    std::string scriptOperation();
    std::string changeScript(Script* script, ScriptState& state);

    // ---- Grammar attributes ----

    std::string grammarAttribute();

    template <typename Take>
    std::string attributeSet(int g, RC rc, bool announced, uint32_t change, Take take)
    {
        std::string found = settleCall("grammar attribute", rc, {RC_SUCCESS}, false, !announced);
        if (!found.empty() || vetoed())
            return found;
        found = checkFirstGrammarChange(change, 0);
        if (found.empty())
            found = take();
        return found.empty() && announced ? fanOut(g) : found;
    }

    // ---- Change callbacks: forwarders between the grammars, and callbacks changing the list ----

    void removeHook(GrammarState* g, const Hook& hook);
    RC dropForwardersTo(int target);
    void hearings(int g, std::set<int>* onTheWay, int times, int counts[2]);
    std::string fanOut(int g);
    std::string forwarder();

    // A grammar callback that changes the grammar's list of callbacks when called.
    struct Juggler {
        enum Action {
            ADD_RECORDER,
            REMOVE_RECORDER,
            REMOVE_SELF,
            ADD_SELF,
            REMOVE_OTHER,
            ADD_FORWARDER,
            REMOVE_FORWARDER
        };
        ModelImpl* model;
        int index;
        int grammar;
        Action action;
        int budget; // calls that still act
    };

    static RC onJuggle(Grammar* grammar, const GRAMMAR_CHANGE_DATA* change, void* context);

    // The model's own walk of a notification, as the grammar promises it: each callback present when it
    // starts is called at most once, in the order added; one removed before its turn is not called, one added
    // meanwhile not yet. Fills in what each call should record.
    struct Call {
        int level;
        const void* who;
        bool before;
        int juggler;
        bool operator==(const Call& other) const
        {
            return level == other.level && who == other.who && before == other.before &&
                   juggler == other.juggler;
        }
    };

    void walk(int g, std::vector<std::pair<Hook, uint64_t>>* list, uint64_t* serial, bool before,
              std::vector<Call>* calls);
    std::string juggling();

    Chooser& choose_;
    GrammarState grammars_[2];
    std::map<Structure*, StructState> structures_;
    std::map<StructureElement*, ElemState> elements_;
    std::map<Structure*, StructureToken*> observerTokens_;
    std::map<StructureElement*, std::pair<bool, std::string>> fillerNames_;
    std::vector<std::unique_ptr<Text>> poolTexts_; // the pool's names as engine strings, made once
    std::vector<Event> events_;
    int beforeCalls_ = 0;
    int vetoAt_ = -1;
    int vetoedCall_ = -1;
    bool suspendedBefore_[2] = {false, false};
    int enabling_ = -1;
    int serial_ = 0;
    int steps_ = 0;
    int elementTokens_ = 0;
    int structureTokens_ = 0;
    std::string freeProblem_;
    std::map<StructureElement*, int> tokenOwners_; // user data alive, by element
    std::set<Structure*> enclosedByEnded_;         // their enclosing structure was emptied
    std::string operation_;
    std::string detail_;
    std::vector<std::string> history_;
    size_t historyLength_ = 40;
    std::string problem_;
    std::string tokenProblem_;
    std::map<Script*, ScriptState> scripts_; // the test's, one reference each
    Juggler jugglers_[3];                    // while a juggling change runs
    int simulatedBudget_[3] = {0, 0, 0};
};

} // namespace grammar_model

#endif
