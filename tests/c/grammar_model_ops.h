// Random operations over two grammars, checked against a plain model: the operation language shared by the
// grammar model test and its fuzz target. A Chooser supplies every decision (a seeded generator in the test,
// the input bytes in the fuzzer); each step runs one operation, predicts its result code and its effect on
// the element lists, parents, enclosing structures and references, and then checks the whole model:
//
// - every live structure's element list is the model's, each element found by its name at its own index
//   and no name twice; no element is reachable by a name in a structure whose list does not hold it;
// - parent and enclosing links are the model's and end (no cycle); every getter answers;
// - counts that can be read (referrers, floating structures) are the model's; ids are unique per grammar;
// - every before-notification (grammar, structure and element callbacks) has its after, except around a
//   veto or a refused operation, which sends nothing; afters of a structure only while its grammar's
//   callbacks are on; nothing reaches a grammar's callbacks while the test has them suspended;
// - user data is released exactly when the model says the record was emptied.
//
// Inheritance: derived and copied elements and structures, take-over of a parent's elements, parent changes
// with re-derive and the grammar's own node operations make records inside the engine. The model adopts
// them from the lists it reads back and checks what must hold: a parent change with re-derive removes the
// elements equal to the old parent's at their place, keeps the others in order, and with a new parent
// brings in every element name of it (without one, nothing answers otherwise than before); a take-over by
// name brings in the parent's elements before that name, into an empty structure exactly those; a derived
// element answers what its parent answers; taking the parent's properties over changes no answer; a record
// compares equal to itself, and to a fresh copy, where the comparison rules say so.
//
// Kinds: elements of all nine kinds are made with and without their defaults and changed from any kind into
// any other (the element that stands for a structure keeps its kind; a listed element may not come to answer
// a name another element of its list bears); every kind's setters are called on elements of every kind
// (another kind refuses before anything is announced) and read back, and the getters of the kinds an element
// is not of answer as for no element. Elements of two kinds never compare equal.
//
// Scripts of every type are added to the grammars (a type without a list is refused), held by custom and
// script elements, shared with the grammar when a custom element is listed, and changed while their grammar
// lives (which then hears of it, and so do the grammars it passes its changes on to) and after it went. The
// grammars' attributes announce a real change only. Forwarders pass each grammar's changes on to the other or
// to itself, in loops: every grammar hears a change as often as the forwarders lead to it without coming
// back. Callbacks that add and remove callbacks, themselves among them, while a change is announced are
// called as the model's own walk of the list foresees: each pair present at the start at most once, none
// added since.
//
// Callbacks veto (return non-zero) at a random before-call now and then; an operation vetoed at its first
// before-call must change nothing, one vetoed later is taken as it stands and the model reads it back.
// finish() drops every reference in random order and counts the records freed through the engine's free
// hook: each structure, element and grammar once.
#ifndef PLENWOOD_TESTS_GRAMMAR_MODEL_OPS_H
#define PLENWOOD_TESTS_GRAMMAR_MODEL_OPS_H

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
#include "c/mem.h"
#include "c/record.h"
#include "c/scripts.h"
#include "c/structure.h"
#include "c/strutil.h"
#include "c/testing.h"
#include "c/twgrammar.h"

#include "model_chooser.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace grammar_model {

using Chooser = ModelChooser;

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

class Model;

inline Model*& currentModel()
{
    static Model* model = nullptr;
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

class Model {
public:
    explicit Model(Chooser& choose) : choose_(choose)
    {
        currentModel() = this;
        MemSetFreeHook(recordFreed);
        for (int g = 0; g < 2; g++)
            createGrammar(g);
    }

    ~Model()
    {
        MemSetFreeHook(nullptr);
        currentModel() = nullptr;
    }

    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    const std::string& problem() const { return problem_; }
    // How many of the last operations a report lists.
    void keepHistory(size_t length) { historyLength_ = length; }

    // One operation and the checks after it; the first problem sticks.
    std::string step()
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
    std::string finish()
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

    // ---- Callbacks: every call recorded, a before-call now and then vetoed ----

    static RC onGrammarChange(Grammar* grammar, const GRAMMAR_CHANGE_DATA* change, void* context)
    {
        Model* model = static_cast<Model*>(context);
        const bool before = change->before != 0;
        const bool veto = before && model->vetoHere();
        model->events_.push_back({0, grammar, before, change->change, change->scope, true, veto, -1});
        return veto ? kVeto : RC_SUCCESS;
    }

    static RC onStructureChange(Structure* structure, bool before, STRUCTURE_CHANGE change)
    {
        Model* model = currentModel();
        Grammar* grammar = nullptr;
        bool enabled = true;
        StructureQueryGrammar(structure, &grammar);
        if (grammar != nullptr)
            GrammarQueryChangeCallbackEnabled(grammar, &enabled);
        const bool veto = before && model->vetoHere();
        model->events_.push_back({1, structure, before, change, 0, enabled, veto, -1});
        return veto ? kVeto : RC_SUCCESS;
    }

    static RC onElementChange(StructureElement* element, bool before, uint32_t change)
    {
        Model* model = currentModel();
        const bool veto = before && model->vetoHere();
        model->events_.push_back({2, element, before, change, 0, true, veto, -1});
        return veto ? kVeto : RC_SUCCESS;
    }

    // Called by the engine just before it frees a block: records are told apart by address, and each
    // must carry its tag, or the "FRED" written over it, to the end.
    static void recordFreed(void* block)
    {
        Model* model = currentModel();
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
        const bool tagged = tag == RecordTag("FRED") || tag == RecordTag("STRU") ||
                            tag == RecordTag("STEL") || tag == RecordTag("GRAM");
        // A freed record's address may come back as a block of another kind, or as a record the engine makes
        // and frees within one operation, before the model ever sees it: neither is ours. (A record freed
        // twice is the sanitizers' to catch.)
        if (*frees > 0)
            return;
        if (!tagged && model->freeProblem_.empty())
            model->freeProblem_ = "a record freed without its tag; ";
        ++*frees;
    }

    static RC releaseElementToken(void* token)
    {
        StructureElement** element = static_cast<StructureElement**>(token);
        Model* model = currentModel();
        model->elementTokens_--;
        if (--model->tokenOwners_[*element] == 0)
            model->tokenOwners_.erase(*element);
        delete element;
        return RC_SUCCESS;
    }

    void* elementToken(StructureElement* e)
    {
        elementTokens_++;
        tokenOwners_[e]++;
        return new StructureElement*(e);
    }

    static RC releaseStructureToken(void* data)
    {
        StructureToken* token = static_cast<StructureToken*>(data);
        Model* model = currentModel();
        RC rc = RC_SUCCESS;
        if (token->dropHandle)
            rc = StructureDestroy(token->structure, token);
        delete token;
        model->structureTokens_--;
        if (rc != RC_SUCCESS)
            model->tokenProblem_ = "the observer's handle release answered " + std::to_string(rc);
        return RC_SUCCESS;
    }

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

    void beginOperation()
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

    // Drops one reference the test holds, the model following.
    RC release(HoldKind what, void* record)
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
    void remember()
    {
        history_.push_back(std::to_string(steps_) + " " + operation_ + " " + detail_);
        if (history_.size() > historyLength_)
            history_.erase(history_.begin());
    }

    std::string withHistory(const std::string& problem) const
    {
        std::string text = problem + "\nlast steps:";
        for (const std::string& line : history_)
            text += "\n  " + line;
        return text;
    }

    bool vetoHere()
    {
        const int call = beforeCalls_++;
        if (call != vetoAt_)
            return false;
        vetoedCall_ = call;
        return true;
    }

    bool vetoed() const { return vetoedCall_ >= 0; }
    bool vetoedFirst() const { return vetoedCall_ == 0; }

    static std::string fail(const std::string& what) { return what; }

    std::string label(Structure* s)
    {
        if (s == nullptr)
            return "none";
        auto found = structures_.find(s);
        if (found == structures_.end())
            return "structure ?";
        return "structure #" + std::to_string(found->second.serial);
    }

    std::string label(StructureElement* e)
    {
        if (e == nullptr)
            return "none";
        auto found = elements_.find(e);
        if (found == elements_.end())
            return "element ?";
        return "element #" + std::to_string(found->second.serial);
    }

    // ---- Life of records as the model sees it ----

    bool live(Structure* s) const
    {
        auto found = structures_.find(s);
        return s != nullptr && found != structures_.end() && !found->second.torn;
    }

    bool usable(StructureElement* e) const
    {
        auto found = elements_.find(e);
        return e != nullptr && found != elements_.end() && usable(found->second);
    }

    // Not emptied, and not the element of a structure that has ended.
    bool usable(const ElemState& state) const
    {
        return !state.emptied && (state.standsFor == nullptr || live(state.standsFor));
    }

    // A structure's alignment filler holds a handle on it.
    int fillerHandles(StructureElement* e) const
    {
        int count = 0;
        for (const auto& s : structures_)
            if (!s.second.torn && s.second.filler == e)
                count++;
        return count;
    }

    int referrersOf(StructureElement* e) const
    {
        int count = elements_.at(e).referrers;
        for (const auto& s : structures_)
            if (!s.second.torn && s.second.repeatCount == e)
                count++;
        return count;
    }

    int elementHandles(StructureElement* e) const
    {
        const ElemState& state = elements_.at(e);
        return state.handles + (state.holder != nullptr ? 1 : 0) + referrersOf(e) + fillerHandles(e);
    }

    // What live structures hold of elements, for a pass over all elements: handles on their alignment
    // elements, referrers on their repeat-count elements.
    struct StructureHeld {
        std::map<StructureElement*, int> handles;
        std::map<StructureElement*, int> referrers;
    };
    StructureHeld structureHeld() const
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

    static int countIn(const std::map<StructureElement*, int>& counts, StructureElement* e)
    {
        auto found = counts.find(e);
        return found != counts.end() ? found->second : 0;
    }

    // Handles that keep an element whole: referrers keep only its record.
    int elementHandles(StructureElement* e, const ElemState& state, const StructureHeld& held) const
    {
        return state.handles + (state.holder != nullptr ? 1 : 0) + countIn(held.handles, e);
    }

    int elementReferrers(StructureElement* e, const ElemState& state, const StructureHeld& held) const
    {
        return state.referrers + countIn(held.referrers, e);
    }

    // The element of a live structure stays whole without handles.
    bool keptWhole(StructureElement* e) const
    {
        const ElemState& state = elements_.at(e);
        return state.standsFor != nullptr && live(state.standsFor);
    }

    // Handles on a structure, less the one an observer stands for.
    int structureHandles(Structure* s) const
    {
        const StructState& state = structures_.at(s);
        const GrammarState& g = grammars_[state.grammar];
        int count = state.handles;
        // Referrers on its element (repeat counts, offsets) do not keep a structure.
        if (state.own != nullptr && usable(state.own) &&
            elementHandles(state.own) - referrersOf(state.own) > 0)
            count++;
        if (g.alive && g.start == s)
            count++;
        if (g.alive && state.root)
            count++;
        return count;
    }

    void tearDown(Structure* s)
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

    void empty(StructureElement* e)
    {
        ElemState& state = elements_[e];
        state.emptied = true;
        setParent(e, nullptr);
        state.token = false;
        state.observed = false;
    }

    // A new parent link; the old parent's internal reference goes.
    void setParent(StructureElement* e, StructureElement* parent)
    {
        ElemState& state = elements_[e];
        if (state.parent != nullptr && state.parent != parent)
            elements_[state.parent].internalReleased = true;
        state.parent = parent;
    }

    // Internal references on each element, less the test's: its structure's while the structure lasts, and
    // one per element naming it as parent.
    std::map<StructureElement*, int> internalsLinked() const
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
    void settle()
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

    void grammarReleased(GrammarState& g)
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

    Structure* track(Structure* s, int grammar)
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

    StructureElement* track(StructureElement* e, STRUCTURE_ELEMENT_TYPE kind)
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

    void createGrammar(int index)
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
    void forgetFreed()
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

    // ---- Picking operands ----

    // Addresses order the maps; the serial keeps a run the same from one process to the next.
    void inSerialOrder(std::vector<Structure*>* records) const
    {
        std::sort(records->begin(), records->end(), [this](Structure* a, Structure* b) {
            return structures_.at(a).serial < structures_.at(b).serial;
        });
    }

    void inSerialOrder(std::vector<StructureElement*>* records) const
    {
        std::sort(records->begin(), records->end(), [this](StructureElement* a, StructureElement* b) {
            return elements_.at(a).serial < elements_.at(b).serial;
        });
    }

    std::vector<Structure*> liveStructures(int grammar = -1, bool roots = true) const
    {
        std::vector<std::pair<int, Structure*>> found;
        for (const auto& s : structures_)
            if (!s.second.torn && (grammar < 0 || s.second.grammar == grammar) && (roots || !s.second.root))
                found.push_back({s.second.serial, s.first});
        return bySerial(&found);
    }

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

    std::vector<StructureElement*> allUsableElements() const
    {
        return usableElements([](StructureElement*, const ElemState&) { return true; });
    }

    template <typename T> T pick(const std::vector<T>& items)
    {
        if (items.empty())
            return T();
        return items[choose_.below(static_cast<uint32_t>(items.size()))];
    }

    bool aliveGrammar(int g) const { return grammars_[g].alive && grammars_[g].handles > 0; }

    // A name from the pool, a sibling's name in `structure`, or none.
    std::string pickName(Structure* structure, bool* none)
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
    StructureElement* pickBinary(bool listed)
    {
        auto binary = [](StructureElement*, const ElemState& state) { return state.kind == ELEMENT_BINARY; };
        auto inList = [](StructureElement*, const ElemState& state) {
            return state.kind == ELEMENT_BINARY && state.holder != nullptr;
        };
        StructureElement* e = listed && choose_.chance(75) ? pick(usableElements(inList)) : nullptr;
        return e != nullptr ? e : pick(usableElements(binary));
    }

    // A length: mostly a small fixed one, else from the edge values.
    int64_t pickLength()
    {
        if (choose_.chance(50))
            return 1 + choose_.below(24);
        return pick(lengthValues());
    }

    // An index for a list of `count`: mostly inside (or one past for insertion), now and then outside.
    int32_t pickIndex(int32_t count, bool insertion)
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

    // ---- Reading the engine ----

    bool lookup(Structure* s, const std::string* name, StructureElement** found)
    {
        Text text(name);
        bool present = false;
        *found = nullptr;
        StructureQueryElementByName(s, text.get(), found, &present);
        return present;
    }

    bool taken(Structure* s, const std::string& name)
    {
        StructureElement* found = nullptr;
        return lookup(s, &name, &found);
    }

    bool nameOf(StructureElement* e, std::string* name)
    {
        TarnString* text = nullptr;
        StructureElementQueryName(e, &text);
        *name = textOf(text);
        return text != nullptr;
    }

    std::string predictUnique(Structure* s, const std::string& name, bool bracketed)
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
    std::map<const void*, std::pair<bool, std::string>> nameSnapshot()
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

    struct LengthRead {
        bool set = false;
        bool text = false;
        int64_t value = 0;
        LENGTH_UNIT unit = LENGTH_BYTE;
    };

    LengthRead lengthOf(StructureElement* e, bool inherit)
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

    bool unusedOf(StructureElement* e)
    {
        bool unused = false;
        StructureElementQueryUnused(e, &unused);
        return unused;
    }

    // ---- Chains, as the model holds them ----

    bool structureChainHas(Structure* from, Structure* target, bool enclosing) const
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

    bool elementChainHas(StructureElement* from, StructureElement* target) const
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
    StructureElement* effectiveFiller(Structure* s, std::set<Structure*>* asked)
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

    StructureElement* effectiveFiller(Structure* s)
    {
        std::set<Structure*> asked;
        return effectiveFiller(s, &asked);
    }

    // ---- Reading the model back after an operation whose end the model cannot tell ----

    // The start structures first, then the links and lists of the structures still held, reached from what
    // the test and the grammars hold through the lists; what is not reached ended (its elements lose their
    // observers). Records the engine made inside the operation (derived or copied elements, the structures
    // they stand for) join the model as the lists show them; the parent links are read last, of what is
    // still whole.
    void resync()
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
            const bool ownHeld =
                state.own != nullptr && usable(state.own) && elements_[state.own].handles > 0;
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
    void readLinks(Structure* s)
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
    static Structure* ownedStructure(StructureElement* e)
    {
        const ElementKindData* data = StructureElementQueryKindData(e);
        if (data == nullptr || data->kind != ELEMENT_STRUCTURE || !data->structure.standsFor)
            return nullptr;
        return data->structure.structure;
    }

    // An element the engine made joins the model; so does the structure it stands for, when that one is new
    // (returned, so that its list is read too).
    Structure* adoptElement(StructureElement* e)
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

    void adoptStructure(Structure* t)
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

    // ---- Checks ----

    // Befores matched by afters at each level; what a veto or a refusal may leave out.
    std::string checkEvents(RC rc, bool refused)
    {
        if (!tokenProblem_.empty())
            return tokenProblem_;
        if (refused && !events_.empty())
            return fail("a refused operation sent " + std::to_string(events_.size()) + " notifications");
        for (int g = 0; g < 2; g++) {
            if (!suspendedBefore_[g] || enabling_ == g)
                continue;
            for (const Event& event : events_)
                if (event.level == 0 && event.who == grammars_[g].grammar)
                    return fail("grammar " + std::to_string(g) + " was told of change " +
                                std::to_string(event.change) + " while its callbacks were suspended");
        }
        std::multiset<std::tuple<int, const void*, uint32_t, uint32_t>> open;
        for (const Event& event : events_) {
            if (event.level == 3)
                continue; // a juggler's calls are checked call by call where they run
            const auto key = std::make_tuple(event.level, event.who, event.change, event.scope);
            if (event.before) {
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
                            " change " + std::to_string(event.change) + " scope " +
                            std::to_string(event.scope));
            open.erase(found);
        }
        if (rc == RC_SUCCESS && !open.empty()) {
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
    std::string checkFirstGrammarChange(uint32_t kind, uint32_t scope)
    {
        for (const Event& event : events_)
            if (event.level == 0) {
                if (event.change != kind || event.scope != scope || !event.before)
                    return fail("first grammar notification " +
                                std::string(event.before ? "before " : "after ") +
                                std::to_string(event.change) + "/" + std::to_string(event.scope) +
                                ", expected before " + std::to_string(kind) + "/" + std::to_string(scope));
                break;
            }
        return std::string();
    }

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

    std::string checkAll()
    {
        for (int g = 0; g < 2; g++) {
            if (!grammars_[g].alive)
                continue;
            bool enabled = false;
            GrammarQueryChangeCallbackEnabled(grammars_[g].grammar, &enabled);
            if (enabled != (grammars_[g].depth == 0))
                return fail("grammar " + std::to_string(g) + " callbacks " + (enabled ? "on" : "off") +
                            " after the test's suspensions came to " + std::to_string(grammars_[g].depth));
        }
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
        for (Structure* s : liveStructures())
            if (structures_[s].frees != 0)
                return label(s) + " freed while in use";
        for (StructureElement* e : allUsableElements())
            if (elements_[e].frees != 0)
                return label(e) + " freed while in use";
        const size_t bound = structures_.size() + elements_.size() + 2;
        Ids ids[2];
        for (Structure* s : liveStructures()) {
            const std::string found = checkStructure(s, bound, ids);
            if (!found.empty())
                return label(s) + ": " + found;
        }
        std::map<StructureElement*, int> repeats;
        std::map<StructureElement*, int> fillers;
        for (const auto& s : structures_)
            if (!s.second.torn) {
                if (s.second.repeatCount != nullptr)
                    repeats[s.second.repeatCount]++;
                if (s.second.filler != nullptr)
                    fillers[s.second.filler]++;
            }
        for (StructureElement* e : allUsableElements()) {
            const std::string found =
                checkElement(e, bound, ids, repeats[e] + elements_[e].referrers, fillers[e]);
            if (!found.empty())
                return label(e) + ": " + found;
        }
        // Structures and elements draw their ids from one counter per grammar.
        for (int g = 0; g < 2; g++) {
            std::sort(ids[g].begin(), ids[g].end());
            for (size_t i = 1; i < ids[g].size(); i++)
                if (ids[g][i].first == ids[g][i - 1].first)
                    return "grammar " + std::to_string(g) + " gave id " + std::to_string(ids[g][i].first) +
                           " twice";
        }
        return std::string();
    }

    std::string checkStructure(Structure* s, size_t bound, Ids* ids)
    {
        StructState& state = structures_[s];
        int32_t count = -1;
        if (StructureQueryElementCount(s, &count) != RC_SUCCESS ||
            count != static_cast<int32_t>(state.list.size()))
            return "element count " + std::to_string(count) + ", model " + std::to_string(state.list.size());
        std::vector<std::string_view> names;
        for (int32_t i = 0; i < count; i++) {
            StructureElement* e = nullptr;
            if (StructureQueryElementByIndex(s, i, &e) != RC_SUCCESS || e != state.list[i])
                return "index " + std::to_string(i) + " holds " + label(e) + ", model " +
                       label(state.list[i]);
            const ElemState& element = elements_[e];
            TarnString* name = nullptr;
            StructureElementQueryName(e, &name);
            // A structure element without a structure bears its parent element's name and is listed under
            // none. Every other element, a structure bearing its parent's name among them, is found by the
            // name it bears.
            const bool indexed = element.standsFor != nullptr || element.kind != ELEMENT_STRUCTURE;
            if (name != nullptr && indexed) {
                // The element's own string is the key to look up: no copy per element and step.
                StructureElement* found = nullptr;
                bool present = false;
                StructureQueryElementByName(s, name, &found, &present);
                if (!present || found != e)
                    return "name '" + textOf(name).substr(0, 40) + "' at " + std::to_string(i) + " finds " +
                           label(found);
                const char* text = StringGetUTF8String(name);
                names.push_back(text != nullptr ? std::string_view(text) : std::string_view());
            }
            if (element.standsFor != nullptr) {
                Structure* enclosing = nullptr;
                Structure* stands = nullptr;
                StructureQueryEnclosingStructure(element.standsFor, &enclosing);
                StructureElementStructureQueryStructure(e, &stands);
                if (enclosing != s || stands != element.standsFor)
                    return fail("the structure of " + label(e) +
                                " is not enclosed by the list that holds it");
            } else if (element.kind != ELEMENT_STRUCTURE) {
                Structure* enclosing = nullptr;
                StructureElementQueryEnclosingStructure(e, &enclosing);
                if (enclosing != s)
                    return fail(label(e) + " in the list answers another enclosing structure");
            }
            uint32_t id = 0;
            StructureElementQueryId(e, &id);
            if (id == 0)
                return fail(label(e) + " in the list has no id");
        }
        std::sort(names.begin(), names.end());
        for (size_t i = 1; i < names.size(); i++)
            if (names[i] == names[i - 1])
                return "name '" + std::string(names[i].substr(0, 40)) + "' twice";
        Structure* link = nullptr;
        StructureQueryParent(s, &link);
        if (link != state.parent)
            return fail("parent " + label(link) + ", model " + label(state.parent));
        link = nullptr;
        StructureQueryEnclosingStructure(s, &link);
        if (link == nullptr && enclosedByEnded_.erase(s) != 0)
            state.enclosing = nullptr;
        if (link != state.enclosing)
            return fail("enclosing " + label(link) + ", model " + label(state.enclosing));
        for (int enclosing = 0; enclosing < 2; enclosing++) {
            size_t steps = 0;
            for (Structure* walk = s; walk != nullptr && steps <= bound; steps++) {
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
        StructureElement* repeat = reinterpret_cast<StructureElement*>(&state);
        StructureQueryRepeatCountElement(s, &repeat);
        if (repeat == reinterpret_cast<StructureElement*>(&state))
            repeat = nullptr;
        if (repeat != state.repeatCount)
            return fail("repeat-count element " + label(repeat) + ", model " + label(state.repeatCount));
        StructureElement* filler = nullptr;
        StructureQueryAlignmentElement(s, &filler);
        if (filler != effectiveFiller(s))
            return fail("alignment element " + label(filler) + ", model " + label(effectiveFiller(s)));
        Grammar* grammar = nullptr;
        StructureQueryGrammar(s, &grammar);
        if (grammar != grammars_[state.grammar].grammar)
            return fail("answers another grammar");
        bool flag = false;
        StructureQueryIsStartStructure(s, &flag);
        const GrammarState& g = grammars_[state.grammar];
        if (flag != (g.alive && g.start == s))
            return fail(std::string("start structure ") + (flag ? "yes" : "no") + ", model otherwise");
        StructureQueryRoot(s, &flag);
        if (flag != state.root)
            return fail("root flag differs");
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
    std::string noStaleEntry(Structure* s)
    {
        if (poolTexts_.empty())
            for (const std::string& name : namePool())
                poolTexts_.push_back(std::make_unique<Text>(&name));
        const StructState& state = structures_[s];
        for (const auto& text : poolTexts_) {
            StructureElement* found = nullptr;
            bool present = false;
            StructureQueryElementByName(s, text->get(), &found, &present);
            if (!present)
                continue;
            std::string borne;
            const std::string asked = textOf(text->get());
            if (std::find(state.list.begin(), state.list.end(), found) == state.list.end() ||
                !nameOf(found, &borne) || borne != asked)
                return fail("'" + asked.substr(0, 40) + "' finds " + label(found) + ", which bears '" +
                            borne.substr(0, 40) + "'");
        }
        return std::string();
    }

    // The grammar's top-level structures are those its root structure's list holds.
    std::string checkNodes(Grammar* grammar, const std::vector<StructureElement*>& list)
    {
        int32_t count = -1;
        GrammarQueryNodeCount(grammar, &count);
        if (count != static_cast<int32_t>(list.size()))
            return fail("the grammar counts " + std::to_string(count) + " structures, its root lists " +
                        std::to_string(list.size()));
        for (int32_t i = 0; i < count; i++) {
            Structure* node = nullptr;
            const RC rc = GrammarQueryNodeByIndex(grammar, i, &node);
            Structure* stands = elements_[list[i]].standsFor;
            if (stands != nullptr && (rc != RC_SUCCESS || node != stands))
                return fail("the grammar's structure at " + std::to_string(i) + " is " + label(node) +
                            ", not " + label(stands));
        }
        Structure* node = nullptr;
        for (const int32_t index : {int32_t(-1), count, INT32_MAX})
            if (GrammarQueryNodeByIndex(grammar, index, &node) != RC_OUT_OF_RANGE)
                return fail("the grammar answered for structure index " + std::to_string(index));
        return std::string();
    }

    std::string structureGettersAnswer(Structure* s)
    {
        RC rc = RC_SUCCESS;
        const char* which = nullptr;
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
        if (rc != RC_SUCCESS)
            return fail(std::string("getter '") + which + "' answered " + std::to_string(rc));
        return std::string();
    }

    std::string checkElement(StructureElement* e, size_t bound, Ids* ids, int referrersHeld, int fillerHeld)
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
        if (state.idGrammar >= 0 && id != 0)
            ids[state.idGrammar].push_back({id, e});
        // A free element may remember the structure it left, but that structure must still be there and
        // must not find it by name.
        if (state.holder == nullptr && state.standsFor == nullptr && enclosing != nullptr) {
            if (!live(enclosing))
                return fail("a free element answers an enclosing structure that is gone");
            TarnString* name = nullptr;
            StructureElementQueryName(e, &name);
            StructureElement* found = nullptr;
            bool present = false;
            if (name != nullptr)
                StructureQueryElementByName(enclosing, name, &found, &present);
            if (present && found == e)
                return fail("a free element is found by its name in " + label(enclosing));
        }
        // A filler stays whole while a structure keeps it, also when nobody else does.
        if (fillerHeld > 0 && fillerNames_.count(e) != 0) {
            std::string name;
            const bool named = nameOf(e, &name);
            if (named != fillerNames_[e].first || name != fillerNames_[e].second)
                return fail("an alignment element lost its name while its structure holds it");
        }
        return std::string();
    }

    int expectedStructureTokens() const
    {
        int count = 0;
        for (const auto& s : structures_)
            count += s.second.observer && !s.second.torn ? 1 : 0;
        return count;
    }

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

    std::string runOperation()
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
    std::string settleCall(const char* name, RC rc, const std::vector<RC>& expected, bool refusal = false,
                           bool silent = false)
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
    void noteFillerName(StructureElement* e)
    {
        if (fillerNames_.count(e) == 0)
            return;
        std::string name;
        const bool named = nameOf(e, &name);
        fillerNames_[e] = {named, name};
    }

    std::string unchangedNames(const std::map<const void*, std::pair<bool, std::string>>& before)
    {
        if (nameSnapshot() != before)
            return "names changed by a call that changed nothing";
        return std::string();
    }

    std::string createStructure()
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

    std::string createElement()
    {
        if (usableElements([](StructureElement*, const ElemState& e) { return e.holder == nullptr; }).size() >
            16)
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
        note(label(e) + (internal ? " internal " : " ") + kindName(kind) +
             (defaults ? " with defaults" : "") + " '" + name.substr(0, 20) + "'");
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
    std::string addElement()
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
    std::string addUnused()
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
    std::string addStructure()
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
    std::string addTo(Structure* t, StructureElement* e, Grammar* grammar = nullptr)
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
    bool uniqueNameRefused(Structure* t, StructureElement* e, const std::string& unique)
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

    std::string deleteElement() { return deleteAt(pick(liveStructures()), nullptr); }

    // Deletes at an index of the list, through the grammar's node operation when a grammar is given (t is
    // then its root structure).
    std::string deleteAt(Structure* t, Grammar* grammar)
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
            grammar != nullptr ? "delete node" : "delete", rc, {badIndex ? RC_OUT_OF_RANGE : RC_SUCCESS},
            true, GRAMMAR_CHANGE_ELEMENTS, GRAMMAR_SCOPE_MAPPING, [&] {
                takeOut(t, target.list[index]);
                if (merge.alsoRemoved != nullptr)
                    takeOut(t, merge.alsoRemoved);
                if (merge.grows == nullptr)
                    return std::string();
                const LengthRead own = lengthOf(merge.grows, false);
                if (!own.set || own.text || own.value != merge.value || own.unit != merge.unit)
                    return fail("merged length " + std::to_string(own.value) +
                                (own.unit == LENGTH_BIT ? " bits" : " bytes") + ", expected " +
                                std::to_string(merge.value) +
                                (merge.unit == LENGTH_BIT ? " bits" : " bytes"));
                return std::string();
            });
    }

    // Lengths added in a common unit: bits when they differ. False when the sum does not fit.
    static bool addLengths(const LengthRead& a, const LengthRead& b, LengthRead* sum)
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
    void takeOut(Structure* t, StructureElement* e)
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

    std::string renameElement()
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
    std::string renameStructure(Structure* s, StructureElement* through = nullptr)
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
        const RC rc = through != nullptr ? StructureElementSetName(through, text.get())
                                         : StructureSetName(s, text.get());
        std::string found = settleCall("rename structure", rc, expected, clash);
        if (!found.empty() || vetoed())
            return found;
        if (rc != RC_SUCCESS)
            return unchangedNames(names);
        found =
            checkFirstGrammarChange(GRAMMAR_CHANGE_STRUCTURE_NAME, GRAMMAR_SCOPE_TEXT | GRAMMAR_SCOPE_NAME);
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
    std::string inheritedName(Structure* s, bool* present)
    {
        TarnString* name = nullptr;
        Structure* parent = structures_[s].parent;
        if (parent != nullptr)
            StructureQueryName(parent, &name);
        *present = name != nullptr;
        return textOf(name);
    }

    // Whether another element of the structure's enclosing structure bears the name.
    bool nameClashes(Structure* s, const std::string& name)
    {
        const StructState& state = structures_[s];
        StructureElement* holder = nullptr;
        return live(state.enclosing) && lookup(state.enclosing, &name, &holder) &&
               (state.own == nullptr || holder != state.own);
    }

    // The structures that bear this one's name for want of their own: those extending it without a name of
    // their own, and those extending them in turn.
    std::vector<Structure*> namelessHeirs(Structure* s) const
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
    Structure* listedIn(Structure* s) const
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
    bool heirsClash(Structure* s, bool oldNamed, const std::string& oldName, const std::string& newName)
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
    RC parentChange(Structure* s, Structure* parent)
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
    void parentTaken(Structure* s, Structure* parent)
    {
        StructState& state = structures_[s];
        if (state.parent == parent)
            return; // the same parent again changes nothing
        state.parent = parent;
        TarnString* name = nullptr;
        if (parent != nullptr)
            StructureQueryName(s, &name);
        const bool listed = state.own != nullptr && state.enclosing != nullptr &&
                            elements_[state.own].holder == state.enclosing;
        if (!state.ownNamed && listed && name != nullptr)
            state.ownNamed = true;
    }

    std::string structureParent()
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

    std::string enclosingStructure()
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

    std::string elementParent()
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
    std::string refusedQuietly(RC rc)
    {
        if (vetoed())
            return fail("a refused value was announced");
        if (rc == RC_SUCCESS)
            return fail("a text that does not evaluate, or a unit that does not exist, was taken");
        return checkEvents(rc, true);
    }

    std::string elementLength()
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
                        " unit " + std::to_string(after.unit) + ", expected " +
                        std::to_string(expectedValue) + (keepsText ? " with text" : "") + " unit " +
                        std::to_string(unitNow));
        return std::string();
    }

    std::string structureLength()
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

    std::string elementUnused()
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
            return fail("unused answers " + std::to_string(!expected) + ", expected " +
                        std::to_string(expected));
        return checkFirstGrammarChange(GRAMMAR_CHANGE_PROPERTY, GRAMMAR_SCOPE_MAPPING);
    }

    std::string elementProperty()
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

    std::string structureProperty()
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
            rc = StructureSetDefaultEncoding(s,
                                             choose_.chance(50) ? StringEncodingUTF8 : StringEncodingDefault);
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

    std::string structureRepeat()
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

    std::string floatingStructure()
    {
        Structure* s = pick(liveStructures());
        if (s == nullptr)
            return std::string();
        Structure* floating = choose_.chance(15) ? s : pick(liveStructures(structures_[s].grammar));
        note(label(s) + " floating " + label(floating));
        const RC rc = StructureAddFloatingStructure(s, floating);
        return changeAccepted("floating", rc, {RC_SUCCESS}, false, GRAMMAR_CHANGE_PROPERTY,
                              GRAMMAR_SCOPE_MAPPING, [&] { structures_[s].floating++; });
    }

    std::string suspend()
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

    std::string resume()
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

    std::string structureReference()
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

    std::string elementReference()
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
        const HoldKind what = choice == 3   ? ELEMENT_HANDLE
                              : choice == 4 ? ELEMENT_INTERNAL
                                            : ELEMENT_REFERRER;
        return settleCall("element released", release(what, e), {RC_SUCCESS}, false, true);
    }

    std::string grammarReference()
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

    std::string structureObserver()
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

    // The user data installed on a structure, which the engine does not hand back.

    std::string elementObserver()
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

    std::string grammarCallback()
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

    std::string startStructure()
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

    std::string repeatCountElement()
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

    std::string alignmentElement()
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

    std::string uniqueName()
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
                        " bytes), expected '" + expected.substr(0, 60) + "' (" +
                        std::to_string(expected.size()) + " bytes)");
        return std::string();
    }

    // ---- Inheritance: what elements and structures answer, and what compares equal ----

    // A value the model made holds an unsigned number; NULL reads as "none".
    static std::string valueText(const Value* value)
    {
        if (value == nullptr)
            return "none";
        uint64_t number = 0;
        ValueQueryNumberUnsigned(value, &number);
        return std::to_string(number);
    }

    static std::string colorText(const RGBCOLOR* color)
    {
        if (color == nullptr)
            return "none";
        std::ostringstream out;
        out << color->red << "/" << color->green << "/" << color->blue;
        return out.str();
    }

    View elementView(StructureElement* e, bool structureKind)
    {
        View view;
        bool flag = false;
        StructureElementQueryMustMatch(e, &flag);
        view.push_back({"must match", flag ? "yes" : "no"});
        StructureElementQueryUnused(e, &flag);
        view.push_back({"unused", flag ? "yes" : "no"});
        int64_t number = 0;
        TarnString* text = nullptr;
        // A structure element answers its structure's repeat minimum unless it sets one itself, and its
        // length is its structure's: neither comes from the parent element.
        if (!structureKind) {
            StructureElementQueryRepeatMin(e, &number, &text, nullptr);
            view.push_back({"repeat min", std::to_string(number) + " '" + textOf(text) + "'"});
        }
        text = nullptr;
        StructureElementQueryRepeatMax(e, &number, &text, nullptr);
        view.push_back({"repeat max", std::to_string(number) + " '" + textOf(text) + "'"});
        const RGBCOLOR* color = nullptr;
        StructureElementQueryFillColor(e, &color);
        view.push_back({"fill", colorText(color)});
        color = nullptr;
        StructureElementQueryStrokeColor(e, &color);
        view.push_back({"stroke", colorText(color)});
        Value* value = nullptr;
        StructureElementQueryMinValue(e, &value);
        view.push_back({"min value", valueText(value)});
        value = nullptr;
        StructureElementQueryMaxValue(e, &value);
        view.push_back({"max value", valueText(value)});
        int32_t count = 0;
        StructureElementQueryFixedValueCount(e, &count);
        std::string fixed = std::to_string(count) + ":";
        for (int32_t i = 0; i < count; i++) {
            value = nullptr;
            StructureElementQueryFixedValueByIndex(e, i, &value);
            fixed += " " + valueText(value);
        }
        view.push_back({"fixed values", fixed});
        text = nullptr;
        StructureElementQueryDescription(e, &text);
        view.push_back({"description", text != nullptr ? "'" + textOf(text) + "'" : "none"});
        // Nor is there a length of its own for a kind that keeps none to take from its parent.
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        StructureElementQueryType(e, &kind);
        if (!structureKind && ownLengthKind(kind)) {
            const LENGTH_DATA* length = nullptr;
            StructureElementQueryEffectiveLengthData(e, &length, true);
            if (length != nullptr)
                view.push_back({"length", std::string(length->isSet ? "set " : "unset ") +
                                              std::to_string(length->value) + " unit " +
                                              std::to_string(length->unit) + " '" +
                                              textOf(length->expressionText) + "'"});
        }
        return view;
    }

    // What a structure answers for each property a parent change with re-derive makes its own.
    View structureView(Structure* s)
    {
        View view;
        TarnString* text = nullptr;
        StructureQueryName(s, &text);
        view.push_back({"name", text != nullptr ? "'" + textOf(text) + "'" : "none"});
        int64_t number = 0;
        LENGTH_UNIT unit = LENGTH_BYTE;
        text = nullptr;
        StructureQueryLength(s, &number, &text, nullptr, &unit);
        view.push_back(
            {"length", std::to_string(number) + " unit " + std::to_string(unit) + " '" + textOf(text) + "'"});
        uint64_t alignment = 0;
        StructureQueryAlignment(s, &alignment);
        view.push_back({"alignment", std::to_string(alignment)});
        uint32_t offset = 0;
        StructureQueryLengthOffset(s, &offset);
        view.push_back({"length offset", std::to_string(offset)});
        text = nullptr;
        StructureQueryRepeatMin(s, &number, &text, nullptr);
        view.push_back({"repeat min", std::to_string(number) + " '" + textOf(text) + "'"});
        text = nullptr;
        StructureQueryRepeatMax(s, &number, &text, nullptr);
        view.push_back({"repeat max", std::to_string(number) + " '" + textOf(text) + "'"});
        ORDER_TYPE order = ORDER_FIXED;
        StructureQueryOrder(s, &order);
        view.push_back({"order", std::to_string(order)});
        StringEncoding encoding = nullptr;
        StructureQueryDefaultEncoding(s, &encoding);
        view.push_back({"encoding", encoding == StringEncodingUTF8 ? "UTF-8" : "other"});
        ENDIAN_TYPE endian = ENDIAN_BIG;
        StructureQueryDefaultEndianness(s, &endian);
        view.push_back({"endianness", std::to_string(endian)});
        SIGNED_TYPE signedType = SIGNED_TYPE_NO;
        StructureQueryDefaultSigned(s, &signedType);
        view.push_back({"signed", std::to_string(signedType)});
        const RGBCOLOR* color = nullptr;
        StructureQueryFillColor(s, &color);
        view.push_back({"fill", colorText(color)});
        color = nullptr;
        StructureQueryStrokeColor(s, &color);
        view.push_back({"stroke", colorText(color)});
        return view;
    }

    // The fields two views differ in, or nothing.
    static std::string viewDifference(const View& expected, const View& got,
                                      const std::set<std::string>& skip = {})
    {
        std::string differences;
        for (size_t i = 0; i < expected.size() && i < got.size(); i++)
            if (expected[i].second != got[i].second && skip.count(expected[i].first) == 0)
                differences += (differences.empty() ? "" : "; ") + std::string(expected[i].first) + " " +
                               got[i].second.substr(0, 60) + ", expected " + expected[i].second.substr(0, 60);
        return differences;
    }

    // The structure an element's structure operations act on: its own, else its parent element's.
    Structure* effectiveStructure(StructureElement* e) const
    {
        int guard = 0;
        for (; e != nullptr && guard < 10000; guard++) {
            auto found = elements_.find(e);
            if (found == elements_.end())
                return nullptr;
            if (found->second.standsFor != nullptr)
                return found->second.standsFor;
            if (found->second.kind != ELEMENT_STRUCTURE)
                return nullptr;
            e = found->second.parent;
        }
        return nullptr;
    }

    // How many records deriving or copying the structure makes: its elements, and theirs for the
    // structures they hold or derive from. Past the depth the model keeps to, too many; a structure met
    // again on the way adds nothing (see derivationLoops).
    size_t treeSize(Structure* s) const
    {
        std::set<Structure*> path;
        return treeSize(s, &path);
    }

    size_t treeSize(Structure* s, std::set<Structure*>* path) const
    {
        auto found = structures_.find(s);
        if (s == nullptr || found == structures_.end() || path->count(s) != 0)
            return 0;
        if (path->size() > 40)
            return SIZE_MAX / 4;
        path->insert(s);
        size_t size = 0;
        for (StructureElement* e : found->second.list) {
            size += 1;
            Structure* nested = elements_.at(e).kind == ELEMENT_STRUCTURE ? effectiveStructure(e) : nullptr;
            if (nested != nullptr && live(nested))
                size += 1 + treeSize(nested, path);
            if (size > SIZE_MAX / 8)
                break;
        }
        path->erase(s);
        return size;
    }

    // Whether deriving the structure's elements may go on until the nesting limit: a structure element leads,
    // through the structure it holds or its parent element's, back to a structure on the way, or to the one
    // taking the elements over.
    bool derivationLoops(Structure* s, Structure* into = nullptr)
    {
        std::set<Structure*> done;
        std::set<Structure*> path;
        return loopsFrom(s, into, &done, &path);
    }

    bool loopsFrom(Structure* s, Structure* into, std::set<Structure*>* done, std::set<Structure*>* path)
    {
        if (s == nullptr || !live(s) || done->count(s) != 0)
            return false;
        if (s == into || path->count(s) != 0 || path->size() > 60)
            return true;
        path->insert(s);
        for (StructureElement* e : structures_[s].list)
            if (elements_[e].kind == ELEMENT_STRUCTURE && loopsFrom(effectiveStructure(e), into, done, path))
                return true;
        path->erase(s);
        done->insert(s);
        return false;
    }

    // Room in the model for that many more records: the checks after each step walk all of them.
    bool roomFor(size_t records) const
    {
        return records < 200 && structures_.size() + elements_.size() + records < 700;
    }

    // Whether comparing the structure with itself must answer 0: every element is found by its name as
    // itself, and so on for the structures they stand for. Unknown (false) when nested too deep to say.
    bool comparesWithItself(Structure* s, int depth = 0)
    {
        if (depth > 40 || !live(s))
            return false;
        for (StructureElement* e : structures_[s].list) {
            std::string name;
            if (!nameOf(e, &name))
                return false;
            StructureElement* found = nullptr;
            if (!lookup(s, &name, &found) || found != e)
                return false;
            Structure* nested = ownedStructure(e);
            if (nested != nullptr && !comparesWithItself(nested, depth + 1))
                return false;
        }
        return true;
    }

    bool elementComparesWithItself(StructureElement* e)
    {
        Structure* nested = ownedStructure(e);
        return nested == nullptr || comparesWithItself(nested);
    }

    // Whether a structure compares equal to a copy of it: the copy's elements bear the same names (so every
    // element must have one, and a name of its own in the list) and link to the same parent elements, so
    // they answer alike; so on down.
    bool comparesWithCopy(Structure* s, int depth = 0)
    {
        if (depth > 40 || !live(s))
            return false;
        std::set<std::string> names;
        for (StructureElement* e : structures_[s].list) {
            std::string name;
            if (!nameOf(e, &name) || !names.insert(name).second || scriptless(e))
                return false;
            Structure* nested = ownedStructure(e);
            if (nested != nullptr && !comparesWithCopy(nested, depth + 1))
                return false;
        }
        return true;
    }

    // A script element without a script of its own is copied with its kind's defaults: an empty script, which
    // compares unequal to none.
    bool scriptless(StructureElement* e)
    {
        return elements_[e].kind == ELEMENT_SCRIPT &&
               StructureElementQueryKindData(e)->script.script == nullptr;
    }

    // An element's copy has no parent element: it answers its own colours, else the defaults, where the
    // source may answer its parent's.
    bool elementComparesWithCopy(StructureElement* e)
    {
        static const RGBCOLOR white = {1, 1, 1};
        static const RGBCOLOR black = {0, 0, 0};
        bool inherited = false;
        const RGBCOLOR* color = nullptr;
        StructureElementQueryFillColorInherited(e, &inherited);
        StructureElementQueryFillColor(e, &color);
        if (inherited && (color == nullptr || memcmp(color, &white, sizeof white) != 0))
            return false;
        color = nullptr;
        StructureElementQueryStrokeColorInherited(e, &inherited);
        StructureElementQueryStrokeColor(e, &color);
        if (inherited && (color == nullptr || memcmp(color, &black, sizeof black) != 0))
            return false;
        Structure* nested = ownedStructure(e);
        return nested == nullptr || comparesWithCopy(nested);
    }

    // The properties an element may take from its parent element, set on any element: must match, colours,
    // repeat counts, limits and fixed values.
    std::string inheritedProperty()
    {
        StructureElement* e = pick(allUsableElements());
        if (e == nullptr)
            return std::string();
        StructureElement* parent = elements_[e].parent;
        note(label(e));
        static const RGBCOLOR colors[] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 1}, {0, 0.5f, 1}};
        switch (choose_.below(8)) {
        case 0: {
            const bool flag = choose_.chance(50);
            note(flag ? "must match" : "need not match");
            const RC rc = StructureElementSetMustMatch(e, flag);
            return changeAccepted(
                "must match", rc, {RC_SUCCESS}, false, GRAMMAR_CHANGE_PROPERTY, GRAMMAR_SCOPE_MAPPING, [&] {
                    bool now = !flag;
                    bool inherited = true;
                    StructureElementQueryMustMatch(e, &now);
                    StructureElementQueryMustMatchInherited(e, &inherited);
                    return now == flag && !inherited ? std::string() : fail("must match not taken as own");
                });
        }
        case 1:
        case 2: {
            const bool fill = choose_.chance(50);
            const RGBCOLOR* color = choose_.chance(25) ? nullptr : &colors[choose_.below(4)];
            auto query = fill ? StructureElementQueryFillColor : StructureElementQueryStrokeColor;
            note(std::string(fill ? "fill " : "stroke ") + colorText(color));
            const RC rc =
                fill ? StructureElementSetFillColor(e, color) : StructureElementSetStrokeColor(e, color);
            return changeAccepted(
                "element colour", rc, {RC_SUCCESS}, false, GRAMMAR_CHANGE_COLOR, GRAMMAR_SCOPE_COLOR, [&] {
                    // None answers the parent's again, or the default.
                    static const RGBCOLOR white = {1, 1, 1};
                    static const RGBCOLOR black = {0, 0, 0};
                    const RGBCOLOR* expected = color;
                    if (expected == nullptr && parent != nullptr)
                        query(parent, &expected);
                    else if (expected == nullptr)
                        expected = fill ? &white : &black;
                    const RGBCOLOR* now = nullptr;
                    query(e, &now);
                    if (now == nullptr || expected == nullptr || memcmp(now, expected, sizeof *now) != 0)
                        return fail("colour " + colorText(now) + ", expected " + colorText(expected));
                    return std::string();
                });
        }
        case 3:
        case 4:
            return elementRepeat(e);
        case 5:
        case 6: {
            const bool minimum = choose_.chance(50);
            Value* value = nullptr;
            if (!choose_.chance(20)) {
                ValueCreate(&value);
                ValueSetNumberUnsigned(value, choose_.below(4));
            }
            const std::string expected = valueText(value);
            note(std::string(minimum ? "min " : "max ") + expected);
            // The element takes the value over, also when a veto refuses the change.
            const RC rc =
                minimum ? StructureElementSetMinValue(e, value) : StructureElementSetMaxValue(e, value);
            return changeAccepted(
                "limit", rc, {RC_SUCCESS}, false, GRAMMAR_CHANGE_PROPERTY, GRAMMAR_SCOPE_MAPPING, [&] {
                    Value* now = nullptr;
                    bool inherited = true;
                    if (minimum) {
                        StructureElementQueryMinValue(e, &now);
                        StructureElementQueryMinValueInherited(e, &inherited);
                    } else {
                        StructureElementQueryMaxValue(e, &now);
                        StructureElementQueryMaxValueInherited(e, &inherited);
                    }
                    if (valueText(now) != expected || inherited)
                        return fail("limit " + valueText(now) + ", expected own " + expected);
                    return std::string();
                });
        }
        default: {
            int32_t before = 0;
            bool inherited = false;
            StructureElementQueryFixedValueCount(e, &before);
            StructureElementQueryFixedValuesInherited(e, &inherited);
            const int32_t expected = inherited ? 1 : before + 1;
            Value* value = nullptr;
            ValueCreate(&value);
            const uint32_t number = choose_.below(4);
            ValueSetNumberUnsigned(value, number);
            note("fixed value " + std::to_string(number));
            const RC rc = StructureElementAddFixedValue(e, value);
            ValueDestroy(value);
            return changeAccepted(
                "fixed value", rc, {RC_SUCCESS}, false, GRAMMAR_CHANGE_PROPERTY, GRAMMAR_SCOPE_MAPPING, [&] {
                    int32_t count = 0;
                    Value* last = nullptr;
                    Value* outside = nullptr;
                    StructureElementQueryFixedValueCount(e, &count);
                    StructureElementQueryFixedValueByIndex(e, count - 1, &last);
                    if (count != expected || valueText(last) != std::to_string(number))
                        return fail(std::to_string(count) + " fixed values ending in " + valueText(last) +
                                    ", expected " + std::to_string(expected) + " ending in " +
                                    std::to_string(number));
                    for (const int32_t index : {int32_t(-1), count, INT32_MIN})
                        if (StructureElementQueryFixedValueByIndex(e, index, &outside) != RC_OUT_OF_RANGE)
                            return fail("fixed value index " + std::to_string(index) + " of " +
                                        std::to_string(count) + " answered");
                    return std::string();
                });
        }
        }
    }

    // An element's repeat count from a value or a text, as the structure's: a text that does not evaluate
    // is refused before anything is announced, one naming variables kept with the value 1.
    std::string elementRepeat(StructureElement* e)
    {
        const LengthText& text = pick(lengthTexts());
        const int64_t value = pick(lengthValues());
        const bool minimum = choose_.chance(50);
        auto read = [&](int64_t* number, TarnString** string) {
            if (minimum)
                StructureElementQueryRepeatMin(e, number, string, nullptr);
            else
                StructureElementQueryRepeatMax(e, number, string, nullptr);
        };
        int64_t oldValue = 0;
        TarnString* oldText = nullptr;
        read(&oldValue, &oldText);
        const bool hadText = oldText != nullptr;
        const std::string oldString = textOf(oldText);
        std::string textString = text.text != nullptr ? text.text : "";
        Text engineText(text.text != nullptr ? &textString : nullptr);
        note(std::string(minimum ? "repeat min " : "repeat max ") + std::to_string(value) + " '" +
             textString + "'");
        const RC rc = minimum ? StructureElementSetRepeatMin(e, value, engineText.get())
                              : StructureElementSetRepeatMax(e, value, engineText.get());
        operation_ = "element repeat";
        const bool refused = text.kind == TEXT_BAD || text.kind == TEXT_FAILING;
        const std::string found =
            refused ? refusedQuietly(rc) : settleCall("element repeat", rc, {RC_SUCCESS});
        if (!found.empty() || vetoed())
            return found;
        int64_t now = 0;
        TarnString* nowText = nullptr;
        read(&now, &nowText);
        if (refused) {
            if (now != oldValue || (nowText != nullptr) != hadText || textOf(nowText) != oldString)
                return fail("a refused repeat text changed the element's repeat count");
            return std::string();
        }
        // A structure element answers its structure's repeat minimum, whatever it sets itself.
        if (minimum && elements_[e].kind == ELEMENT_STRUCTURE)
            return std::string();
        const bool keepsText = text.kind == TEXT_VARIABLE;
        const int64_t expectedValue = text.kind == TEXT_CONSTANT ? text.value : keepsText ? 1 : value;
        if ((nowText != nullptr) != keepsText || now != expectedValue ||
            (keepsText && textOf(nowText) != textString))
            return fail("element repeat " + std::to_string(now) + (nowText != nullptr ? " with text" : "") +
                        ", expected " + std::to_string(expectedValue) + (keepsText ? " with text" : ""));
        return std::string();
    }

    // ---- Inheritance: operations ----

    size_t freeElements() const
    {
        return usableElements(
                   [](StructureElement*, const ElemState& state) { return state.holder == nullptr; })
            .size();
    }

    // An element the engine handed out (derived or copied): the test holds its handle, and the structure it
    // stands for, when it is a structure's own element, joins the model with its list.
    std::string takeHandedOut(StructureElement* e)
    {
        if (usable(e) && elements_[e].frees == 0)
            return fail("handed out " + label(e) + ", which it already had");
        adoptElement(e);
        elements_[e].handles = 1;
        note("handed out " + label(e) +
             (elements_[e].standsFor != nullptr ? " for " + label(elements_[e].standsFor) : ""));
        resync();
        return std::string();
    }

    // What the test does with an element it was handed: keeps it, lists it where its kind may go (a
    // structure's own element in its own grammar), or lets it go at once.
    std::string placeHandedOut(StructureElement* e)
    {
        if (!usable(e) || elements_[e].holder != nullptr || elements_[e].handles == 0)
            return std::string();
        const uint32_t choice = choose_.below(10);
        Structure* stands = elements_[e].standsFor;
        if (choice < 4) {
            Structure* t =
                pick(stands != nullptr ? liveStructures(structures_[stands].grammar) : liveStructures());
            if (t == nullptr || structures_[t].list.size() >= 20)
                return std::string();
            beginOperation();
            return addTo(t, e);
        }
        if (choice < 6) {
            beginOperation();
            return settleCall("handed-out element released", release(ELEMENT_HANDLE, e), {RC_SUCCESS}, false,
                              true);
        }
        return std::string();
    }

    // Codes linking the structure's elements to same-named ones of the parent may answer: a loop of element
    // links, or (for structure elements) a parent the element's structure may not have, and what re-deriving
    // that structure from its new parent may answer in turn. `root` and `into` are the derivation the
    // linking happens in: a structure element without a structure of its own answers its new parent
    // element's, through which deriving from `root` may come round again.
    std::set<RC> linkRefusals(const std::vector<StructureElement*>& list, Structure* parent, Structure* root,
                              Structure* into, int depth = 0)
    {
        std::set<RC> codes;
        if (!live(parent) || depth > 20)
            return codes;
        // Structures may take their names within the change (one listed without a name of its own takes its
        // new parent's, and so do those extending it), so structure elements may line up whatever they
        // answer now.
        for (StructureElement* own : list)
            for (StructureElement* theirs : structures_[parent].list) {
                std::string a;
                std::string b;
                const bool structures =
                    elements_[own].kind == ELEMENT_STRUCTURE && elements_[theirs].kind == ELEMENT_STRUCTURE;
                if (!structures && (nameOf(own, &a) != nameOf(theirs, &b) || a != b ||
                                    elements_[own].kind != elements_[theirs].kind))
                    continue;
                if (elementChainHas(theirs, own))
                    codes.insert(RC_INVALID_PARAMETER);
                Structure* stands = elements_[own].standsFor;
                Structure* extended = effectiveStructure(theirs);
                if (stands == nullptr && elements_[own].kind == ELEMENT_STRUCTURE) {
                    StructureElement* was = elements_[own].parent;
                    elements_[own].parent = theirs;
                    if (derivationLoops(root, into))
                        codes.insert(RC_OUT_OF_RANGE);
                    elements_[own].parent = was;
                }
                if (stands != nullptr) {
                    const RC refused = parentChange(stands, extended);
                    if (refused != RC_SUCCESS)
                        codes.insert(refused);
                    if (extended != nullptr && extended != structures_[stands].parent) {
                        // Its elements are linked once it extends the new parent, as the structure's are.
                        Structure* was = structures_[stands].parent;
                        structures_[stands].parent = extended;
                        for (RC code :
                             linkRefusals(structures_[stands].list, extended, root, into, depth + 1))
                            codes.insert(code);
                        structures_[stands].parent = was;
                        if (derivationLoops(extended, stands))
                            codes.insert(RC_OUT_OF_RANGE);
                    }
                }
            }
        return codes;
    }

    Rederive beforeRederive(Structure* s, Structure* newParent)
    {
        Rederive r;
        StructState& state = structures_[s];
        r.s = s;
        r.oldParent = state.parent;
        r.newParent = newParent;
        r.list = listing(s);
        if (live(r.oldParent)) {
            const std::vector<StructureElement*>& old = structures_[r.oldParent].list;
            // An element standing for the new parent stays, though equal: it may be all that holds it.
            for (size_t i = 0; i < state.list.size() && i < old.size(); i++)
                if (StructureElementCompare(state.list[i], old[i]) == 0 &&
                    (newParent == nullptr || elements_[state.list[i]].standsFor != newParent))
                    r.equal.insert(state.list[i]);
        }
        std::vector<StructureElement*> staying;
        for (StructureElement* e : state.list) {
            if (StructureElementQueryOwnLengthData(e) != nullptr && unusedOf(e))
                r.unused.insert(e);
            for (StructureElement* up = elements_[e].parent; up != nullptr && r.chains[e].size() < 100;
                 up = elements_.count(up) != 0 ? elements_[up].parent : nullptr)
                r.chains[e].push_back(up);
            r.views[e] = elementView(e, elements_[e].kind == ELEMENT_STRUCTURE);
            if (r.equal.count(e) == 0)
                staying.push_back(e);
        }
        r.view = structureView(s);
        if (live(newParent))
            r.parentList = listing(newParent);
        if (newParent == nullptr)
            nestedWithParents(s, &r.nested, 0);
        // An inherited colour is found through the parent and the enclosing structures, which may lead round
        // in a circle and then answer for the structure otherwise than for its parent; letting go of the
        // parent takes the parent's answer, as the parent gives it once the elements equal to its own went
        // (which may change where it is enclosed): not foreseen when it answers through an enclosing
        // structure. Endianness, signedness and encoding are not foreseen either: one set to "undefined"
        // counts as set, is not taken from the parent and yet was answered through it.
        if (newParent == nullptr && r.oldParent != nullptr) {
            const View parentView = structureView(r.oldParent);
            for (size_t i = 0; i < r.view.size(); i++) {
                const std::string field = r.view[i].first;
                bool inherited = false;
                if (field == "fill")
                    StructureQueryFillColorInherited(s, &inherited);
                else if (field == "stroke")
                    StructureQueryStrokeColorInherited(s, &inherited);
                else
                    inherited = field == "endianness" || field == "signed" || field == "encoding";
                if (!inherited)
                    continue;
                bool parentInherits = false;
                if (field == "fill")
                    StructureQueryFillColorInherited(r.oldParent, &parentInherits);
                else if (field == "stroke")
                    StructureQueryStrokeColorInherited(r.oldParent, &parentInherits);
                if (parentView[i].second == "none" || parentInherits ||
                    (field != "fill" && field != "stroke"))
                    r.unsure.insert(field);
                else
                    r.view[i].second = parentView[i].second;
            }
        }
        r.lists = "before " + listText(s) + ", old parent " +
                  (live(r.oldParent) ? listText(r.oldParent) : "-") + ", new parent " +
                  (live(newParent) ? listText(newParent) : "-");
        // The elements are linked once the structure extends its new parent, which may close a circle.
        if (newParent != nullptr) {
            state.parent = newParent;
            r.failures = linkRefusals(staying, newParent, newParent, s);
            state.parent = r.oldParent;
        }
        if (newParent != nullptr && derivationLoops(newParent, s))
            r.failures.insert(RC_OUT_OF_RANGE);
        return r;
    }

    void nestedWithParents(Structure* s, std::vector<Structure*>* out, int depth)
    {
        if (depth > 40 || !live(s))
            return;
        // Only a structure whose element derives from a parent element goes with it; one that extends a
        // structure by itself, or extends none, keeps what it has, and so do its elements.
        for (StructureElement* e : structures_[s].list) {
            Structure* nested = elements_[e].standsFor;
            if (nested == nullptr || elements_[e].parent == nullptr || structures_[nested].parent == nullptr)
                continue;
            out->push_back(nested);
            nestedWithParents(nested, out, depth + 1);
        }
    }

    // Whether an element outlives the removal of the elements equal to the old parent's: one held only
    // through such an element (in the list, or by the structure the list belongs to) goes in the middle of
    // the change, which the engine does not guard against yet for the element linked to
    // (GrammarModelCase.RederiveKeepsTheNewParentItRemovesTheHolderOf).
    bool heldBeyond(StructureElement* e, const Rederive& r)
    {
        for (int guard = 0; e != nullptr && guard < 100; guard++) {
            const ElemState& element = elements_[e];
            if (element.handles > 0 || element.referrers > 0 || element.internal > 0)
                return true;
            if (r.equal.count(e) != 0 || element.holder == nullptr)
                return false;
            if (element.holder == r.s)
                return true;
            const StructState& holder = structures_[element.holder];
            const GrammarState& g = grammars_[holder.grammar];
            if (holder.handles > 0 || (g.alive && (holder.root || g.start == element.holder)))
                return true;
            e = holder.own;
        }
        return true;
    }

    // After a successful parent change with re-derive, with the model read back: the elements equal to the
    // old parent's at their place went, the others stayed in their order (unused ones may have been merged
    // away); with a new parent every name it has is found in the structure and what came in derives from
    // its elements; without one nothing is linked to a parent element any more and nothing answers other
    // than before.
    std::string afterRederive(const Rederive& r)
    {
        const std::vector<StructureElement*>& now = structures_[r.s].list;
        size_t at = 0;
        for (const auto& entry : r.list) {
            StructureElement* e = entry.first;
            const size_t position = positionOf(now, entry);
            if (r.equal.count(e) != 0) {
                if (position != now.size())
                    return fail(label(e) + ", equal to the old parent's element at its place, stayed: " +
                                r.lists + ", now " + listText(r.s));
                continue;
            }
            if (position == now.size()) {
                if (r.unused.count(e) != 0)
                    continue;
                return fail(label(e) + ", an element of its own, went");
            }
            if (position < at)
                return fail(label(e) + " moved before an element that stood before it");
            at = position + 1;
        }
        if (r.newParent != nullptr) {
            const std::string found = parentNamesPresent(r.s, r.newParent, r.parentList, SIZE_MAX);
            if (!found.empty())
                return found + "; " + r.lists;
            return derivedFrom(r.s, r.list, r.newParent, r.parentList);
        }
        if (r.oldParent == nullptr)
            return std::string();
        for (StructureElement* e : now) {
            if (elements_[e].parent != nullptr)
                return fail(label(e) + " still derives from " + label(elements_[e].parent) +
                            " after its structure let go of its parent");
            auto view = r.views.find(e);
            if (view == r.views.end() || !inListing(r.list, e))
                continue;
            // An element deriving from one that went answers what that emptied element answers.
            auto chain = r.chains.find(e);
            if (chain != r.chains.end() &&
                std::any_of(chain->second.begin(), chain->second.end(), [&](StructureElement* up) {
                    return !usable(up) || (r.equal.count(up) != 0 && elements_[up].holder != r.s);
                }))
                continue;
            std::set<std::string> skip;
            if (r.unused.count(e) != 0)
                skip.insert("length");
            const std::string changed =
                viewDifference(view->second, elementView(e, elements_[e].kind == ELEMENT_STRUCTURE), skip);
            if (!changed.empty())
                return fail(label(e) + " answers otherwise once its parent is let go: " + changed);
        }
        const std::string changed = viewDifference(r.view, structureView(r.s), r.unsure);
        if (!changed.empty())
            return fail("the structure answers otherwise once its parent is let go: " + changed);
        return std::string();
    }

    // Every element the parent had before the call up to the index, and still has, that is listed under a
    // name is found by it in the structure. (Re-deriving the structure's elements may change the parent's own
    // list, when the structure holds the parent or structures it derives from.)
    std::string parentNamesPresent(Structure* s, Structure* parent, const Listing& earlier, size_t before)
    {
        if (!live(parent))
            return std::string();
        const std::vector<StructureElement*>& now = structures_[parent].list;
        for (size_t i = 0; i < earlier.size() && i < before; i++) {
            const size_t at = positionOf(now, earlier[i]);
            std::string name;
            StructureElement* found = nullptr;
            // A structure element without a structure is listed under none, whatever it answers.
            const bool listedUnnamed = at < now.size() && elements_[now[at]].kind == ELEMENT_STRUCTURE &&
                                       elements_[now[at]].standsFor == nullptr;
            if (at < now.size() && !listedUnnamed && nameOf(now[at], &name) && !lookup(s, &name, &found))
                return fail("'" + name.substr(0, 40) + "' of the parent (" + label(now[at]) +
                            ") is not found in the structure, which holds " + listText(s) + "; the parent " +
                            listText(parent));
        }
        return std::string();
    }

    // A list for a report: each element's name (cut short) and what it derives from.
    std::string listText(Structure* s)
    {
        std::string text = "(";
        for (StructureElement* e : structures_[s].list) {
            std::string name;
            const bool named = nameOf(e, &name);
            text += (text.size() > 1 ? ", " : "") +
                    (named ? "'" + cutUtf8(name, 12) + "'" : std::string("-")) + " " + label(e) +
                    (elements_[e].parent != nullptr ? " < " + label(elements_[e].parent) : "");
        }
        return text + ")";
    }

    Listing listing(Structure* s) const
    {
        Listing list;
        for (StructureElement* e : structures_.at(s).list)
            list.push_back({e, elements_.at(e).serial});
        return list;
    }

    // Where the element that stood in a list stands now; the list's size when it is not there any more.
    size_t positionOf(const std::vector<StructureElement*>& now,
                      const std::pair<StructureElement*, int>& entry) const
    {
        const size_t position = std::find(now.begin(), now.end(), entry.first) - now.begin();
        return position < now.size() && elements_.at(entry.first).serial == entry.second ? position
                                                                                         : now.size();
    }

    bool inListing(const Listing& list, StructureElement* e) const
    {
        const int serial = elements_.at(e).serial;
        return std::find(list.begin(), list.end(), std::make_pair(e, serial)) != list.end();
    }

    // What is new in the structure's list derives from an element of the parent (as it is, or as it was
    // when the call began), of its kind.
    std::string derivedFrom(Structure* s, const Listing& before, Structure* parent,
                            const Listing& parentBefore)
    {
        const std::vector<StructureElement*> empty;
        const std::vector<StructureElement*>& theirs = live(parent) ? structures_[parent].list : empty;
        for (StructureElement* e : structures_[s].list) {
            if (inListing(before, e))
                continue;
            StructureElement* from = elements_[e].parent;
            if (std::find(theirs.begin(), theirs.end(), from) == theirs.end() &&
                (from == nullptr || elements_.count(from) == 0 || !inListing(parentBefore, from)))
                return fail(label(e) + " came in deriving from " + label(from) + ", not from the parent's");
            if (elements_[from].kind != elements_[e].kind)
                return fail(label(e) + " came in of another kind than " + label(from));
        }
        return std::string();
    }

    std::string deriveElement()
    {
        if (freeElements() > 16)
            return std::string();
        StructureElement* parent = choose_.chance(4) ? nullptr : pick(allUsableElements());
        const bool structureKind = parent != nullptr && elements_[parent].kind == ELEMENT_STRUCTURE;
        Structure* structure = structureKind ? effectiveStructure(parent) : nullptr;
        if (structureKind && !roomFor(2 + treeSize(structure)))
            return std::string();
        std::vector<RC> expected = {parent == nullptr ? RC_INVALID_PARAMETER : RC_SUCCESS};
        // A structure element of no structure has none to derive from.
        if (structureKind && !live(structure))
            expected = {RC_SUCCESS, RC_INVALID_PARAMETER, RC_INVALID_CONTEXT};
        else if (structureKind && derivationLoops(structure))
            expected.push_back(RC_OUT_OF_RANGE);
        const std::vector<StructureElement*> parentList =
            live(structure) ? structures_[structure].list : std::vector<StructureElement*>();
        const View parentView = parent != nullptr ? elementView(parent, structureKind) : View();
        note(label(parent) + (structure != nullptr ? " of " + label(structure) : ""));
        StructureElement* e = nullptr;
        const RC rc = StructureElementCreateDerived(&e, parent);
        std::string found = settleCall("derive", rc, expected, parent == nullptr);
        if (!found.empty())
            return found;
        if (rc != RC_SUCCESS || vetoed())
            return e != nullptr ? fail("a derive that failed handed out " + label(e)) : std::string();
        if (e == nullptr)
            return fail("a derive handed out nothing");
        found = takeHandedOut(e);
        if (!found.empty())
            return found;
        StructureElement* link = nullptr;
        StructureElementQueryParent(e, &link);
        if (link != parent)
            return fail("the derived element derives from " + label(link) + ", not " + label(parent));
        if (elements_[e].kind != elements_[parent].kind)
            return fail("the derived element is of another kind");
        if (!structureKind) {
            TarnString* mine = nullptr;
            TarnString* theirs = nullptr;
            StructureElementQueryName(e, &mine);
            StructureElementQueryName(parent, &theirs);
            if (mine != theirs)
                return fail("the derived element does not share its parent's name");
        }
        const std::string differs = viewDifference(parentView, elementView(e, structureKind));
        if (!differs.empty())
            return fail("the derived element answers otherwise than its parent: " + differs);
        if (live(structure)) {
            Structure* made = elements_[e].standsFor;
            if (made == nullptr || made == structure)
                return fail("a structure's derived element stands for no new structure");
            if (structures_[made].parent != structure)
                return fail(label(made) + " extends " + label(structures_[made].parent) + ", not " +
                            label(structure));
            const std::vector<StructureElement*>& list = structures_[made].list;
            const std::vector<StructureElement*> expected = takenInto(parentList, parentList.size());
            if (list.size() != expected.size())
                return fail(label(made) + " took over " + std::to_string(list.size()) + " of " +
                            std::to_string(expected.size()) + " elements: " + listText(made) + " from " +
                            listText(structure));
            for (size_t i = 0; i < list.size(); i++)
                if (elements_[list[i]].parent != expected[i] ||
                    elements_[list[i]].kind != elements_[expected[i]].kind)
                    return fail(label(list[i]) + " at " + std::to_string(i) + " does not derive from " +
                                label(expected[i]));
        }
        return placeHandedOut(e);
    }

    std::string copyElement()
    {
        if (freeElements() > 16)
            return std::string();
        StructureElement* source = choose_.chance(4) ? nullptr : pick(allUsableElements());
        Structure* nested = source != nullptr ? ownedStructure(source) : nullptr;
        if (nested != nullptr && !roomFor(2 + treeSize(nested)))
            return std::string();
        const bool withoutScript = source != nullptr && scriptless(source);
        const bool equal = source != nullptr && elementComparesWithCopy(source) && !withoutScript;
        std::string name;
        const bool named = source != nullptr && nameOf(source, &name);
        const LengthRead length = source != nullptr ? lengthOf(source, false) : LengthRead();
        const KindAnswers kinds =
            source != nullptr && elements_[source].parent == nullptr ? kindAnswers(source) : KindAnswers();
        note(label(source) + (equal ? " (compares equal)" : ""));
        StructureElement* e = nullptr;
        const RC rc = StructureElementCopy(&e, source);
        // The structure of a structure element is copied too, its floating structures as a copy takes them.
        if (vetoed() && rc == RC_SUCCESS && nested != nullptr && vetoedFloatingAddition())
            vetoedCall_ = -1;
        std::vector<RC> expected = {source == nullptr ? RC_INVALID_PARAMETER : RC_SUCCESS};
        if (nested != nullptr && unlistedCustomScripts())
            expected.push_back(RC_INVALID_PARAMETER);
        std::string found = settleCall("copy element", rc, expected, source == nullptr);
        if (!found.empty())
            return found;
        if (e != nullptr) {
            found = takeHandedOut(e);
            if (!found.empty())
                return found;
        }
        if (rc != RC_SUCCESS || vetoed())
            return std::string();
        if (e == nullptr)
            return fail("a copy handed out nothing");
        if (elements_[e].parent != nullptr || elements_[e].kind != elements_[source].kind)
            return fail("the copy derives from " + label(elements_[e].parent) + " or is of another kind");
        // A structure element without a structure bears its parent element's name, which a copy has not.
        std::string now;
        const bool nowNamed = nameOf(e, &now);
        const bool plainStructureKind = elements_[e].kind == ELEMENT_STRUCTURE && nested == nullptr;
        // A listed structure reference answers the name it was listed under, a free one without a name of its
        // own its structure's.
        const bool listedReference =
            elements_[e].kind == ELEMENT_STRUCTURE_REF && elements_[source].holder != nullptr;
        if (!plainStructureKind && !listedReference && (nowNamed != named || now != name))
            return fail("the copy bears '" + now.substr(0, 40) + "', the source '" + name.substr(0, 40) +
                        "'");
        if (nested != nullptr) {
            Structure* made = elements_[e].standsFor;
            if (made == nullptr || made == nested)
                return fail("the copy of a structure's element holds no structure of its own");
            structures_[made].ownNamed = nowNamed; // a copied structure names itself
            if (structures_[made].parent != structures_[nested].parent ||
                structures_[made].list.size() != structures_[nested].list.size())
                return fail(label(made) + " copies " + label(nested) + " without its parent or elements");
        }
        // The kinds with a length of their own copy it.
        if (ownLengthKind(elements_[e].kind)) {
            const LengthRead copied = lengthOf(e, false);
            if (copied.set != length.set || copied.value != length.value || copied.unit != length.unit ||
                copied.text != length.text)
                return fail("the copy's own length differs from the source's");
        }
        // A source deriving from no element answers what it holds itself, as the copy does, but for what a
        // number's copy leaves out (its byte alignment and value expression), a script element's default and
        // what a structure holding the source answers for it.
        if (!kinds.fields.empty() && !withoutScript) {
            const KindAnswers copied = kindAnswers(e);
            Structure* enclosing = nullptr;
            StructureElementQueryEnclosingStructure(source, &enclosing);
            auto is = [](const std::string& field, const char* name) { return field.rfind(name, 0) == 0; };
            for (size_t i = 0; i < copied.fields.size(); i++) {
                const std::string& field = kinds.fields[i].second;
                // An offset's copy is made with its defaults and takes only the endianness, lengths and
                // structure over.
                const bool skipped =
                    is(field, "value expression") || is(field, "byte alignment") || is(field, "script") ||
                    is(field, "custom script") || is(field, "structure") || is(field, "masks") ||
                    is(field, "offset display") || is(field, "follow null") ||
                    is(field, "offset expression") ||
                    (enclosing != nullptr && (is(field, "signed") || is(field, "endianness") ||
                                              is(field, "encoding") || is(field, "offset endianness")));
                if (ofFamily(elements_[e].kind, kinds.fields[i].first) && !skipped &&
                    copied.fields[i].second != field)
                    return fail("the copy answers '" + copied.fields[i].second.substr(0, 60) +
                                "', the source '" + field.substr(0, 60) + "'");
            }
        }
        const int compared = equal ? StructureElementCompare(source, e) : 0;
        if (compared != 0) {
            const bool structureKind = elements_[e].kind == ELEMENT_STRUCTURE;
            return fail(
                label(source) + " compares " + std::to_string(compared) + " to its copy " + label(e) + " (" +
                viewDifference(elementView(source, structureKind), elementView(e, structureKind)) + ")");
        }
        return placeHandedOut(e);
    }

    // Whether a custom element holds a script of a type the grammar keeps no list of: copying it into a
    // structure fails.
    bool unlistedCustomScripts()
    {
        for (StructureElement* e : usableElements(
                 [](StructureElement*, const ElemState& state) { return state.kind == ELEMENT_CUSTOM; })) {
            Script* script = StructureElementQueryKindData(e)->custom.script;
            SCRIPT_TYPE type = SCRIPT_TYPE_NONE;
            if (script != nullptr && ScriptQueryType(script, &type) == RC_SUCCESS && !listedScriptType(type))
                return true;
        }
        return false;
    }

    // A veto of a floating structure's addition to a copy is traced and the copy goes on without it.
    bool vetoedFloatingAddition() const
    {
        uint32_t kind = 0;
        uint32_t scope = 0;
        StructureMapChangeEvent(STRUCTURE_CHANGE_FLOATING_ADDED, &kind, &scope);
        for (const Event& event : events_)
            if (event.vetoed)
                return event.level == 0 && event.change == kind;
        return false;
    }

    std::string copyStructure()
    {
        Structure* source = choose_.chance(3) ? nullptr : pick(liveStructures(-1, choose_.chance(10)));
        if (source != nullptr && !roomFor(2 + treeSize(source)))
            return std::string();
        const bool equal = source != nullptr && comparesWithCopy(source);
        note(label(source) + (equal ? " (compares equal)" : ""));
        Structure* copy = nullptr;
        const RC rc = StructureCopy(&copy, source, "model");
        if (vetoed() && rc == RC_SUCCESS && vetoedFloatingAddition())
            vetoedCall_ = -1;
        std::vector<RC> expected = {source == nullptr ? RC_INVALID_PARAMETER : RC_SUCCESS};
        if (source != nullptr && unlistedCustomScripts())
            expected.push_back(RC_INVALID_PARAMETER);
        std::string found = settleCall("copy structure", rc, expected, source == nullptr);
        if (!found.empty())
            return found;
        if (copy != nullptr) {
            if (live(copy) && structures_[copy].frees == 0)
                return fail("copied into " + label(copy) + ", which it already had");
            adoptStructure(copy);
            structures_[copy].handles = 1;
            TarnString* name = nullptr;
            StructureQueryName(copy, &name);
            resync();
            structures_[copy].ownNamed = name != nullptr;
            note("copy " + label(copy));
        }
        if (rc != RC_SUCCESS || vetoed())
            return std::string();
        if (copy == nullptr)
            return fail("a copy handed out nothing");
        const StructState& from = structures_[source];
        const StructState& to = structures_[copy];
        if (to.parent != from.parent)
            return fail("the copy extends " + label(to.parent) + ", the source " + label(from.parent));
        if (to.list.size() != from.list.size())
            return fail("the copy holds " + std::to_string(to.list.size()) + " of " +
                        std::to_string(from.list.size()) + " elements");
        for (size_t i = 0; i < to.list.size(); i++) {
            const ElemState& mine = elements_[to.list[i]];
            const ElemState& theirs = elements_[from.list[i]];
            if (mine.kind != theirs.kind || mine.parent != theirs.parent)
                return fail(label(to.list[i]) + " at " + std::to_string(i) + " (kind " +
                            std::to_string(mine.kind) + ", deriving from " + label(mine.parent) +
                            ") copies " + label(from.list[i]) + " (kind " + std::to_string(theirs.kind) +
                            ", deriving from " + label(theirs.parent) + ")");
            if ((theirs.standsFor != nullptr) != (mine.standsFor != nullptr) ||
                (mine.standsFor != nullptr && mine.standsFor == theirs.standsFor))
                return fail(label(to.list[i]) + " does not hold a copy of " + label(theirs.standsFor));
            std::string a;
            std::string b;
            if (equal && (nameOf(to.list[i], &a) != nameOf(from.list[i], &b) || a != b))
                return fail(label(to.list[i]) + " at " + std::to_string(i) + " bears '" + a.substr(0, 40) +
                            "', the source's '" + b.substr(0, 40) + "'");
        }
        if (equal && StructureCompare(source, copy) != 0)
            return fail(label(source) + " compares unequal to its copy");
        return placeCopy(copy);
    }

    // A copied structure is kept, added to the grammar, listed in a structure or let go.
    std::string placeCopy(Structure* copy)
    {
        const uint32_t choice = choose_.below(20);
        if (choice < 8 || !live(copy))
            return std::string();
        if (choice < 16) {
            StructureElement* own = nullptr;
            if (StructureQueryOwnElement(copy, &own) != RC_SUCCESS || own == nullptr)
                return fail("the copy has no element of its own");
            knowOwnElement(copy, own);
            const int g = structures_[copy].grammar;
            if (choice < 12 && aliveGrammar(g)) {
                beginOperation();
                return addTo(rootOf(g), own, grammars_[g].grammar);
            }
            Structure* t = pick(liveStructures(g));
            if (t == nullptr || structures_[t].list.size() >= 20)
                return std::string();
            beginOperation();
            return addTo(t, own);
        }
        beginOperation();
        return settleCall("copy released", release(STRUCTURE_HANDLE, copy), {RC_SUCCESS}, false, true);
    }

    void knowOwnElement(Structure* s, StructureElement* own)
    {
        StructState& state = structures_[s];
        if (state.own == own)
            return;
        track(own, ELEMENT_STRUCTURE);
        elements_[own].standsFor = s;
        state.own = own;
    }

    Structure* rootOf(int g)
    {
        for (Structure* s : liveStructures(g))
            if (structures_[s].root)
                return s;
        return nullptr;
    }

    // Comparisons answer without changing or announcing anything; a record compares equal to itself where
    // every element is found by its name as itself, and anything compares equal to a missing record.
    std::string compare()
    {
        const uint32_t choice = choose_.below(4);
        int result = 0;
        bool expectEqual = true;
        const auto names = nameSnapshot();
        if (choice == 3) {
            // Elements of two kinds never compare equal, either way round.
            StructureElement* a = pick(allUsableElements());
            StructureElement* b = pick(allUsableElements());
            if (a == nullptr || b == nullptr)
                return std::string();
            const bool sameKind = elements_[a].kind == elements_[b].kind;
            bool same = !sameKind;
            const RC rc = StructureElementIsSameType(a, b, &same);
            note(label(a) + " " + kindName(elements_[a].kind) + " with " + label(b) + " " +
                 kindName(elements_[b].kind));
            std::string found = settleCall("compare kinds", rc, {RC_SUCCESS}, false, true);
            if (!found.empty())
                return found;
            if (same != sameKind)
                return fail("answers the same kind " + std::to_string(same));
            if (!sameKind && (StructureElementCompare(a, b) == 0 || StructureElementCompare(b, a) == 0))
                return fail("elements of two kinds compare equal");
            return unchangedNames(names);
        }
        if (choice == 0) {
            StructureElement* e = pick(allUsableElements());
            if (e == nullptr)
                return std::string();
            expectEqual = elementComparesWithItself(e);
            note(label(e) + " with itself");
            result = StructureElementCompare(e, e);
        } else if (choice == 1) {
            Structure* s = pick(liveStructures());
            if (s == nullptr || treeSize(s) > 400)
                return std::string();
            expectEqual = comparesWithItself(s);
            note(label(s) + " with itself");
            result = StructureCompare(s, s);
        } else {
            StructureElement* e = pick(allUsableElements());
            Structure* s = pick(liveStructures());
            note("with none: " + label(e) + ", " + label(s));
            result = (e != nullptr ? StructureElementCompare(e, nullptr) | StructureElementCompare(nullptr, e)
                                   : 0) |
                     (s != nullptr ? StructureCompare(s, nullptr) | StructureCompare(nullptr, s) : 0);
        }
        std::string found = settleCall("compare", RC_SUCCESS, {RC_SUCCESS}, false, true);
        if (!found.empty())
            return found;
        if (expectEqual && result != 0)
            return fail("compares unequal (" + std::to_string(result) + ") where it must compare equal");
        return unchangedNames(names);
    }

    std::string applyParent()
    {
        StructureElement* e = choose_.chance(70)
                                  ? pick(usableElements([](StructureElement*, const ElemState& state) {
                                        return state.parent != nullptr;
                                    }))
                                  : nullptr;
        if (e == nullptr && !choose_.chance(5))
            e = pick(allUsableElements());
        const bool structureKind = e != nullptr && elements_[e].kind == ELEMENT_STRUCTURE;
        const View before = e != nullptr ? elementView(e, structureKind) : View();
        StructureElement* parent = e != nullptr ? elements_[e].parent : nullptr;
        Value* limits[2] = {nullptr, nullptr};
        StructureElementQueryMinValue(parent, &limits[0]);
        StructureElementQueryMaxValue(parent, &limits[1]);
        struct Inherited {
            const char* name;
            RC (*query)(StructureElement*, bool*);
            bool before;
            int after; // 0 own, 1 inherited, -1 either
        } inherited[] = {
            {"must match", StructureElementQueryMustMatchInherited, false, 0},
            {"repeat max", StructureElementQueryRepeatMaxInherited, false, 0},
            {"fill", StructureElementQueryFillColorInherited, false, 0},
            {"stroke", StructureElementQueryStrokeColorInherited, false, 0},
            {"fixed values", StructureElementQueryFixedValuesInherited, false, 0},
            {"repeat min", StructureElementQueryRepeatMinInherited, false, 0},
            {"min value", StructureElementQueryMinValueInherited, false, 0},
            {"max value", StructureElementQueryMaxValueInherited, false, 0},
        };
        for (Inherited& property : inherited)
            property.query(e, &property.before);
        // Limits the parent has none of are not made own; an empty list of fixed values may be.
        int32_t parentFixed = 0;
        StructureElementQueryFixedValueCount(parent, &parentFixed);
        inherited[4].after = inherited[4].before && parentFixed == 0 ? -1 : 0;
        inherited[6].after = inherited[6].before && limits[0] == nullptr;
        inherited[7].after = inherited[7].before && limits[1] == nullptr;
        note(label(e) + " from " + label(parent));
        if (e != nullptr && parent != nullptr)
            elements_[e].unusedKnown = false; // the parent's flag may now be stored
        // A length taken from a structure element up the chain may carry a text its structure kept though it
        // does not parse (as structures keep them): an element cannot take that over.
        const LENGTH_DATA* inheritedLength = nullptr;
        StructureElementQueryEffectiveLengthData(parent, &inheritedLength, true);
        const bool textToParse = e != nullptr && ownLengthKind(elements_[e].kind) &&
                                 !lengthOf(e, false).set && inheritedLength->expressionText != nullptr;
        const RC rc = StructureElementApplyParent(e);
        std::vector<RC> expected = {e == nullptr ? RC_INVALID_PARAMETER : RC_SUCCESS};
        if (textToParse && rc >= RC_EXPR_UNKNOWN && rc < RC_EXPR_UNKNOWN + 100)
            expected.push_back(rc);
        std::string found = settleCall("apply parent", rc, expected, e == nullptr);
        if (!found.empty() || e == nullptr || !usable(e))
            return found;
        // Taking the parent's answers as its own changes none of them, also when a veto stopped it halfway.
        const std::string differs = viewDifference(before, elementView(e, structureKind));
        if (!differs.empty())
            return fail("answers otherwise after taking its parent's properties: " + differs);
        if (elements_[e].parent != parent)
            return fail("taking its parent's properties changed its parent");
        if (rc != RC_SUCCESS || vetoed() || parent == nullptr)
            return std::string();
        for (const Inherited& property : inherited) {
            bool flag = property.after == 0;
            property.query(e, &flag);
            if (property.after >= 0 && flag != (property.after == 1))
                return fail(std::string(property.name) + (flag ? " still inherited" : " made own") +
                            " after taking the parent's properties");
        }
        return std::string();
    }

    static const char* kindName(STRUCTURE_ELEMENT_TYPE kind) { return StructureElementTypeName(kind, false); }

    std::string takeOver()
    {
        Structure* s = choose_.chance(80) ? pick(usableStructuresWithParent()) : nullptr;
        if (s == nullptr)
            s = pick(liveStructures(-1, false));
        if (s == nullptr || structures_[s].list.size() >= 20)
            return std::string();
        Structure* parent = structures_[s].parent;
        if (!roomFor(treeSize(parent)))
            return std::string();
        const std::vector<StructureElement*> theirs =
            live(parent) ? structures_[parent].list : std::vector<StructureElement*>();
        const Listing theirsBefore = live(parent) ? listing(parent) : Listing();
        // A name of the parent's elements, another one, or none; the kind of the parent's element of that
        // name, or another.
        bool none = false;
        std::string name;
        StructureElement* named = nullptr;
        const uint32_t choice = choose_.below(10);
        if (choice < 2) {
            none = true;
        } else if (choice < 7 && !theirs.empty()) {
            named = pick(theirs);
            none = !nameOf(named, &name);
        } else {
            name = pick(namePool());
        }
        size_t index = theirs.size();
        for (size_t i = 0; !none && i < theirs.size(); i++) {
            std::string other;
            if (nameOf(theirs[i], &other) && other == name) {
                index = i;
                break;
            }
        }
        STRUCTURE_ELEMENT_TYPE kind = choose_.chance(10) ? ELEMENT_NONE : pickKind();
        if (index < theirs.size() && choose_.chance(70))
            kind = elements_[theirs[index]].kind;
        const Listing before = listing(s);
        std::vector<RC> expected = {RC_SUCCESS};
        for (RC code : linkRefusals(structures_[s].list, parent, parent, s))
            expected.push_back(code);
        if (derivationLoops(parent, s))
            expected.push_back(RC_OUT_OF_RANGE);
        Text text(none ? nullptr : &name);
        note(label(s) + " from " + label(parent) + " up to '" + name.substr(0, 20) + "'" +
             (none ? " (none)" : "") + " " + kindName(kind));
        int marker = 0;
        StructureElement* out = reinterpret_cast<StructureElement*>(&marker);
        const RC rc = StructureQueryElementInherited(s, text.get(), kind, &out);
        std::string found = settleCall("take over", rc, expected, false, parent == nullptr);
        if (!found.empty() || vetoed())
            return found;
        if (parent != nullptr)
            resync();
        if (rc != RC_SUCCESS)
            return std::string();
        // The answer is the parent's element of that name and kind (of those that bear it: a structure
        // element without a structure bears its parent element's name, listed under none).
        std::string outName;
        if (out != nullptr && (none || std::find(theirs.begin(), theirs.end(), out) == theirs.end() ||
                               !nameOf(out, &outName) || outName != name || kind != elements_[out].kind))
            return fail("answered " + label(out) + ", not the parent's element of that name and kind");
        const std::vector<StructureElement*>& now = structures_[s].list;
        size_t at = 0;
        for (const auto& entry : before) {
            const size_t position = positionOf(now, entry);
            if (position == now.size() || position < at)
                return fail(label(entry.first) + " went or moved in a take-over");
            at = position + 1;
        }
        found = derivedFrom(s, before, parent, theirsBefore);
        if (!found.empty())
            return found;
        found = parentNamesPresent(s, parent, theirsBefore, index);
        if (!found.empty() || !before.empty() || (live(parent) && listing(parent) != theirsBefore))
            return found;
        // Into an empty structure the parent's elements up to that name come in order, each deriving from
        // the parent's, and the parent's element of that name is the answer when its kind is the one asked.
        const std::vector<StructureElement*> taken = takenInto(theirs, index);
        if (now.size() != taken.size())
            return fail("took over " + std::to_string(now.size()) +
                        " elements into an empty structure, expected " + std::to_string(taken.size()));
        for (size_t i = 0; i < now.size(); i++)
            if (elements_[now[i]].parent != taken[i])
                return fail(label(now[i]) + " at " + std::to_string(i) + " does not derive from " +
                            label(taken[i]));
        StructureElement* answer =
            index < theirs.size() && elements_[theirs[index]].kind == kind ? theirs[index] : nullptr;
        if (out != answer)
            return fail("answered " + label(out) + ", expected " + label(answer));
        return std::string();
    }

    // The parent's elements (up to the index) that a take-over into an empty structure derives, in order:
    // one whose name an earlier one brought in already is passed over. A derived element is listed under
    // the name its parent element answers, except a structure element with no structure to derive one
    // from, which is listed under none.
    std::vector<StructureElement*> takenInto(const std::vector<StructureElement*>& theirs, size_t upTo)
    {
        std::vector<StructureElement*> taken;
        std::set<std::string> names;
        for (size_t i = 0; i < theirs.size() && i < upTo; i++) {
            std::string name;
            const bool named = nameOf(theirs[i], &name);
            if (named && names.count(name) != 0)
                continue;
            taken.push_back(theirs[i]);
            const bool listedUnnamed =
                elements_[theirs[i]].kind == ELEMENT_STRUCTURE && effectiveStructure(theirs[i]) == nullptr;
            if (named && !listedUnnamed)
                names.insert(name);
        }
        return taken;
    }

    std::vector<Structure*> usableStructuresWithParent() const
    {
        std::vector<Structure*> out;
        for (Structure* s : liveStructures(-1, false))
            if (structures_.at(s).parent != nullptr)
                out.push_back(s);
        return out;
    }

    // The grammar's own operations on its top-level structures, the root structure's list.
    std::string grammarNode()
    {
        const int g = static_cast<int>(choose_.below(2));
        Structure* root = aliveGrammar(g) ? rootOf(g) : nullptr;
        if (root == nullptr)
            return std::string();
        Grammar* grammar = grammars_[g].grammar;
        const uint32_t choice = choose_.below(8);
        if (choice < 5) {
            Structure* s = pick(liveStructures(g, false));
            if (s == nullptr || structures_[root].list.size() >= 20)
                return std::string();
            StructureElement* own = nullptr;
            const RC rc = StructureQueryOwnElement(s, &own);
            operation_ = "own element";
            if (rc != RC_SUCCESS || own == nullptr)
                return "StructureQueryOwnElement answered " + std::to_string(rc);
            if (structures_[s].own != nullptr && own != structures_[s].own)
                return fail("a second own element");
            knowOwnElement(s, own);
            const std::string found = checkEvents(rc, true);
            if (!found.empty())
                return found;
            beginOperation();
            return addTo(root, own, grammar);
        }
        if (choice < 7)
            return deleteAt(root, grammar);
        bool none = false;
        const std::string name = pickName(root, &none);
        StructureElement* holder = nullptr;
        const bool present = !none && lookup(root, &name, &holder);
        Text text(none ? nullptr : &name);
        Structure* out = root;
        bool found = !present;
        note("grammar " + std::to_string(g) + " '" + name.substr(0, 20) + "'" + (none ? " (none)" : ""));
        const RC rc = GrammarQueryNodeByName(grammar, text.get(), &out, &found);
        const std::string problem =
            settleCall("node by name", rc,
                       none ? std::vector<RC>{RC_SUCCESS, RC_INVALID_PARAMETER} : std::vector<RC>{RC_SUCCESS},
                       false, true);
        if (!problem.empty() || rc != RC_SUCCESS)
            return problem;
        if (found != present)
            return fail(std::string("found ") + (found ? "a" : "no") + " structure of that name");
        if (!present && out != nullptr)
            return fail("answered " + label(out) + " for a name no structure bears");
        if (present && elements_[holder].standsFor != nullptr && out != elements_[holder].standsFor)
            return fail("answered " + label(out) + ", not " + label(elements_[holder].standsFor));
        return std::string();
    }

    // ---- Element kinds: every kind made, changed into every other, and its own setters ----

    static bool listedScriptType(uint32_t type)
    {
        return type >= SCRIPT_TYPE_GENERIC && type <= SCRIPT_TYPE_SELECTION && type != SCRIPT_TYPE_ELEMENT;
    }

    // A kind that keeps a length of its own (a structure element's is its structure's).
    static bool ownLengthKind(STRUCTURE_ELEMENT_TYPE kind)
    {
        return kind == ELEMENT_BINARY || kind == ELEMENT_CUSTOM || kind == ELEMENT_NUMBER ||
               kind == ELEMENT_OFFSET || kind == ELEMENT_STRING;
    }

    STRUCTURE_ELEMENT_TYPE pickKind()
    {
        const uint32_t roll = choose_.below(100);
        if (roll < 40)
            return ELEMENT_BINARY;
        if (roll < 50)
            return ELEMENT_STRUCTURE;
        return static_cast<STRUCTURE_ELEMENT_TYPE>(ELEMENT_BINARY + choose_.below(ELEMENT_KIND_COUNT));
    }

    // What a kind made with or without its defaults answers before anything is set.
    std::string kindDefaultsHold(StructureElement* e, STRUCTURE_ELEMENT_TYPE kind, bool defaults)
    {
        const LengthRead own = lengthOf(e, false);
        bool holds = true;
        switch (kind) {
        case ELEMENT_BINARY:
            holds = defaults ? own.set && own.value == -1 && !own.text : !own.set;
            break;
        case ELEMENT_NUMBER: {
            NUMBER_TYPE type = NUMBER_FLOAT;
            NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_HEX;
            StructureElementNumberQueryType(e, &type);
            StructureElementNumberQueryDisplay(e, &display);
            holds = own.value == 1 && own.unit == LENGTH_BYTE && own.set == defaults &&
                    type == (defaults ? NUMBER_INTEGER : NUMBER_TYPE_NOT_SET) &&
                    display == (defaults ? NUMBER_DISPLAY_DECIMAL : NUMBER_DISPLAY_NOT_SET);
            break;
        }
        case ELEMENT_STRING: {
            STRING_LENGTH_TYPE type = STRING_LENGTH_PASCAL;
            StructureElementStringQueryType(e, &type);
            holds = !own.set && type == (defaults ? STRING_LENGTH_FIXED : STRING_LENGTH_NOT_SET);
            break;
        }
        case ELEMENT_SCRIPT: {
            Script* script = nullptr;
            StructureElementScriptQueryScript(e, &script);
            SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_UNKNOWN;
            TarnString* source = nullptr;
            if (script != nullptr) {
                ScriptQueryLanguage(script, &language);
                ScriptQuerySource(script, &source);
            }
            holds = defaults ? script != nullptr && language == SCRIPT_LANGUAGE_LUA && textOf(source).empty()
                             : script == nullptr;
            break;
        }
        case ELEMENT_CUSTOM: {
            Script* script = reinterpret_cast<Script*>(&holds);
            StructureElementCustomQueryScript(e, &script);
            holds = script == nullptr && !own.set;
            break;
        }
        case ELEMENT_OFFSET:
        case ELEMENT_STRUCTURE_REF: {
            // An offset lays out one byte, hex, following null references, set with its defaults; a structure
            // reference starts empty.
            const bool offset = kind == ELEMENT_OFFSET;
            NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_OCTAL;
            bool follow = false;
            Structure* structure = reinterpret_cast<Structure*>(&holds);
            StructureElementOffsetQueryDisplay(e, &display);
            StructureElementOffsetQueryFollowNullReference(e, &follow);
            StructureElementOffsetQueryReferencedStructure(e, &structure);
            const OffsetKindData& data = StructureElementQueryKindData(e)->offset;
            holds = follow && structure == nullptr &&
                    display == (offset && defaults ? NUMBER_DISPLAY_HEX : NUMBER_DISPLAY_NOT_SET) &&
                    data.length.isSet == (offset && defaults) && data.length.value == (offset ? 1 : 0);
            break;
        }
        case ELEMENT_GRAMMAR_REF: {
            TarnString* texts[3] = {nullptr, nullptr, nullptr};
            StructureElementGrammarRefQueryFileName(e, &texts[0]);
            StructureElementGrammarRefQueryUTI(e, &texts[1]);
            StructureElementGrammarRefQueryFileExtension(e, &texts[2]);
            holds = texts[0] == nullptr && texts[1] == nullptr && texts[2] == nullptr;
            break;
        }
        default:
            break;
        }
        return holds ? std::string()
                     : fail(std::string("a new ") + kindName(kind) + " element" +
                            (defaults ? " with" : " without") + " its defaults answers otherwise");
    }

    // What the kind getters answer for the element, family by family; an element of another kind answers
    // as no element does. Every getter answers RC_SUCCESS.
    struct KindAnswers {
        std::vector<std::pair<STRUCTURE_ELEMENT_TYPE, std::string>> fields;
        const char* failed = nullptr;
    };

    KindAnswers kindAnswers(StructureElement* e)
    {
        KindAnswers answers;
        // Asked first, described after: the description reads what the getter answered.
        auto add = [&](STRUCTURE_ELEMENT_TYPE kind, const char* what, RC rc,
                       const std::function<std::string()>& value) {
            if (rc != RC_SUCCESS && answers.failed == nullptr)
                answers.failed = what;
            answers.fields.push_back({kind, std::string(what) + " " + value()});
        };
        auto pointer = [](const void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); };
        NUMBER_TYPE numberType = NUMBER_TYPE_NOT_SET;
        add(ELEMENT_NUMBER, "number type", StructureElementNumberQueryType(e, &numberType),
            [&] { return std::to_string(numberType); });
        SIGNED_TYPE signedType = SIGNED_TYPE_NOT_SET;
        add(ELEMENT_NUMBER, "signed", StructureElementNumberQuerySigned(e, &signedType),
            [&] { return std::to_string(signedType); });
        ENDIAN_TYPE endian = ENDIAN_UNDEFINED;
        add(ELEMENT_NUMBER, "endianness", StructureElementNumberQueryEndianess(e, &endian),
            [&] { return std::to_string(endian); });
        NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_NOT_SET;
        add(ELEMENT_NUMBER, "display", StructureElementNumberQueryDisplay(e, &display),
            [&] { return std::to_string(display); });
        BYTE_ALIGNMENT alignment = BYTE_ALIGNMENT_NOT_SET;
        add(ELEMENT_NUMBER, "byte alignment", StructureElementNumberQueryByteAlignment(e, &alignment),
            [&] { return std::to_string(alignment); });
        Expression* expression = nullptr;
        add(ELEMENT_NUMBER, "value expression", StructureElementNumberQueryValueExpression(e, &expression),
            [&] { return pointer(expression); });
        int32_t masks = -1;
        add(ELEMENT_NUMBER, "masks", StructureElementNumberQueryMaskCount(e, &masks),
            [&] { return std::to_string(masks); });
        STRING_LENGTH_TYPE stringType = STRING_LENGTH_NOT_SET;
        add(ELEMENT_STRING, "string type", StructureElementStringQueryType(e, &stringType),
            [&] { return std::to_string(stringType); });
        StringEncoding encoding = nullptr;
        add(ELEMENT_STRING, "encoding", StructureElementStringQueryEncoding(e, &encoding),
            [&] { return std::string(encoding != nullptr ? encoding : "none"); });
        const uint8_t* bytes = nullptr;
        uint32_t count = 0;
        add(ELEMENT_STRING, "delimiter", StructureElementStringQueryDelimiter(e, &bytes, &count), [&] {
            return bytes != nullptr ? std::string(reinterpret_cast<const char*>(bytes), count)
                                    : std::string("none");
        });
        int64_t value = 0;
        LENGTH_UNIT unit = LENGTH_BYTE;
        TarnString* text = nullptr;
        add(ELEMENT_STRING, "string length", StructureElementStringQueryLength(e, &value, &text, &unit),
            [&] { return std::to_string(value) + "/" + std::to_string(unit) + " '" + textOf(text) + "'"; });
        uint64_t perChar = 0;
        add(ELEMENT_STRING, "bytes per char", StructureElementStringQueryBytesPerChar(e, &perChar),
            [&] { return std::to_string(perChar); });
        text = nullptr;
        add(ELEMENT_GRAMMAR_REF, "file name", StructureElementGrammarRefQueryFileName(e, &text),
            [&] { return textOf(text); });
        text = nullptr;
        add(ELEMENT_GRAMMAR_REF, "uti", StructureElementGrammarRefQueryUTI(e, &text),
            [&] { return textOf(text); });
        text = nullptr;
        add(ELEMENT_GRAMMAR_REF, "file extension", StructureElementGrammarRefQueryFileExtension(e, &text),
            [&] { return textOf(text); });
        Grammar* grammar = nullptr;
        add(ELEMENT_GRAMMAR_REF, "grammar", StructureElementGrammarRefQueryGrammar(e, &grammar),
            [&] { return pointer(grammar); });
        Script* script = nullptr;
        add(ELEMENT_CUSTOM, "custom script", StructureElementCustomQueryScript(e, &script),
            [&] { return pointer(script); });
        script = nullptr;
        add(ELEMENT_SCRIPT, "script", StructureElementScriptQueryScript(e, &script),
            [&] { return pointer(script); });
        Structure* structure = nullptr;
        add(ELEMENT_STRUCTURE, "structure", StructureElementStructureQueryStructure(e, &structure),
            [&] { return pointer(structure); });
        display = NUMBER_DISPLAY_NOT_SET;
        add(ELEMENT_OFFSET, "offset display", StructureElementOffsetQueryDisplay(e, &display),
            [&] { return std::to_string(display); });
        endian = ENDIAN_UNDEFINED;
        add(ELEMENT_OFFSET, "offset endianness", StructureElementOffsetQueryEndianess(e, &endian),
            [&] { return std::to_string(endian); });
        bool follow = false;
        add(ELEMENT_OFFSET, "follow null", StructureElementOffsetQueryFollowNullReference(e, &follow),
            [&] { return std::to_string(follow); });
        const LENGTH_DATA* additional = nullptr;
        add(ELEMENT_OFFSET, "additional offset",
            StructureElementOffsetQueryAdditionalOffset(e, &additional, true), [&] {
                return additional == nullptr
                           ? std::string("none")
                           : std::to_string(additional->isSet) + " " + std::to_string(additional->value) +
                                 "/" + std::to_string(additional->unit) + " '" +
                                 textOf(additional->expressionText) + "'";
            });
        StructureElement* other = nullptr;
        add(ELEMENT_OFFSET, "referenced size", StructureElementOffsetQueryReferencedSize(e, &other),
            [&] { return pointer(other); });
        other = nullptr;
        add(ELEMENT_OFFSET, "relative to", StructureElementOffsetQueryRelativeTo(e, &other),
            [&] { return pointer(other); });
        structure = nullptr;
        add(ELEMENT_OFFSET, "referenced structure",
            StructureElementOffsetQueryReferencedStructure(e, &structure),
            [&] { return pointer(structure); });
        text = nullptr;
        add(ELEMENT_OFFSET, "referenced name", StructureElementOffsetQueryReferencedStructureName(e, &text),
            [&] { return textOf(text); });
        expression = nullptr;
        add(ELEMENT_OFFSET, "offset expression", StructureElementOffsetQueryValueExpression(e, &expression),
            [&] { return pointer(expression); });
        value = 0;
        text = nullptr;
        add(ELEMENT_OFFSET, "offset length",
            StructureElementOffsetQueryLength(e, &value, &text, nullptr, &unit),
            [&] { return std::to_string(value) + "/" + std::to_string(unit) + " '" + textOf(text) + "'"; });
        return answers;
    }

    // Offsets and structure references share their data and so their getters.
    static bool ofFamily(STRUCTURE_ELEMENT_TYPE kind, STRUCTURE_ELEMENT_TYPE family)
    {
        return kind == family || (family == ELEMENT_OFFSET && kind == ELEMENT_STRUCTURE_REF);
    }

    // The getters of the kinds the element is not of answer as for no element.
    std::string otherKindsAnswerAsNone(StructureElement* e)
    {
        const KindAnswers none = kindAnswers(nullptr);
        const KindAnswers mine = kindAnswers(e);
        if (none.failed != nullptr || mine.failed != nullptr)
            return fail(std::string("the getter '") + (none.failed != nullptr ? none.failed : mine.failed) +
                        "' did not answer" + (none.failed != nullptr ? " for no element" : ""));
        const STRUCTURE_ELEMENT_TYPE kind = elements_[e].kind;
        for (size_t i = 0; i < mine.fields.size(); i++)
            if (!ofFamily(kind, mine.fields[i].first) && mine.fields[i].second != none.fields[i].second)
                return fail("a " + std::string(kindName(kind)) + " element answers '" +
                            mine.fields[i].second.substr(0, 60) + "', no element '" +
                            none.fields[i].second.substr(0, 60) + "'");
        return std::string();
    }

    std::string setKind()
    {
        StructureElement* e = choose_.chance(3) ? nullptr : pick(allUsableElements());
        static const uint32_t unknown[] = {ELEMENT_NONE, 10, 11, 0x7FFFFFFF, 0xFFFFFFFF};
        STRUCTURE_ELEMENT_TYPE kind =
            choose_.chance(93) ? pickKind() : static_cast<STRUCTURE_ELEMENT_TYPE>(unknown[choose_.below(5)]);
        if (e == nullptr) {
            note("no element");
            return settleCall("kind", StructureElementSetType(nullptr, kind), {RC_INVALID_PARAMETER}, true);
        }
        ElemState& state = elements_[e];
        const STRUCTURE_ELEMENT_TYPE old = state.kind;
        // An alignment element keeps answering its own name (a structure element would answer its parent's, a
        // structure reference its structure's).
        if ((kind == ELEMENT_STRUCTURE || kind == ELEMENT_STRUCTURE_REF) && fillerNames_.count(e) != 0)
            kind = ELEMENT_NUMBER;
        Structure* enclosing = nullptr;
        StructureElementQueryEnclosingStructure(e, &enclosing);
        // A structure reference's length is its structure's; its own record is the offset's, which other
        // kinds take over.
        LengthRead length = lengthOf(e, false);
        if (old == ELEMENT_STRUCTURE_REF) {
            const LENGTH_DATA& own = StructureElementQueryKindData(e)->offset.length;
            length = {own.isSet, own.expressionText != nullptr, own.value, own.unit};
        }
        std::vector<RC> expected = {RC_SUCCESS};
        if (kind == old) {
            expected = {RC_SUCCESS};
        } else if (state.standsFor != nullptr) {
            expected = {RC_INVALID_CONTEXT};
        } else if (kind == ELEMENT_NONE || kind > ELEMENT_STRUCTURE_REF) {
            expected = {RC_NOT_FOUND};
        } else if (state.holder != nullptr && old == ELEMENT_STRUCTURE) {
            // A listed element is listed under its own name, a structure element without a structure under
            // none: turned into another kind, it is listed under the name it kept, which the model does not
            // know, and which another element of the list may bear.
            expected = {RC_SUCCESS, RC_INVALID_CONTEXT};
        }
        note(label(e) + " " + kindName(old) + " to " + std::to_string(kind) +
             (state.holder ? " (listed)" : ""));
        const RC rc = StructureElementSetType(e, kind);
        return changeAccepted(
            "kind", rc, expected, true, GRAMMAR_CHANGE_PROPERTY, GRAMMAR_SCOPE_MAPPING, [&] {
                if (kind == old)
                    return events_.empty() ? std::string() : fail("the same kind again was announced");
                state.kind = kind;
                noteFillerName(e);
                // The element tells of its change of kind, its structure of a change of an element.
                int told = 0;
                for (const Event& event : events_) {
                    if (event.level == 2 && (event.who != e || event.change != ELEMENT_CHANGE_TYPE))
                        return fail("a change of kind announced element change " +
                                    std::to_string(event.change));
                    if (event.level == 1 &&
                        (event.who != enclosing || event.change != STRUCTURE_CHANGE_ELEMENT))
                        return fail("a change of kind announced structure change " +
                                    std::to_string(event.change));
                    told += event.level == 2 ? 1 : 0;
                }
                if (told != (state.observed ? 2 : 0))
                    return fail("the element's observer was told " + std::to_string(told) + " times");
                // What the new kind keeps of the old one's length.
                const LengthRead now = lengthOf(e, false);
                const bool hadLength = old == ELEMENT_NUMBER || old == ELEMENT_STRING ||
                                       old == ELEMENT_BINARY || old == ELEMENT_OFFSET ||
                                       old == ELEMENT_STRUCTURE_REF;
                bool kept = true;
                if (kind == ELEMENT_BINARY)
                    kept = hadLength && length.set
                               ? now.set && !now.text && now.value == length.value && now.unit == LENGTH_BYTE
                               : !now.set;
                else if (kind == ELEMENT_NUMBER)
                    kept = hadLength && length.set
                               ? now.set && !now.text && now.unit == LENGTH_BYTE &&
                                     now.value == std::min<int64_t>(std::max<int64_t>(length.value, 1), 8)
                               : !now.set;
                else if (kind == ELEMENT_CUSTOM || kind == ELEMENT_STRING)
                    kept = !now.set;
                if (!kept)
                    return fail(std::string("a ") + kindName(old) + " element's length " +
                                std::to_string(length.value) + (length.set ? "" : " (not set)") + " became " +
                                std::to_string(now.value) + (now.set ? "" : " (not set)") + " unit " +
                                std::to_string(now.unit) + " as a " + kindName(kind));
                return otherKindsAnswerAsNone(e);
            });
    }

    // A script the test holds, made when it holds none and `make` is set; none now and then.
    Script* pickScript(bool make)
    {
        std::vector<std::pair<int, Script*>> found;
        for (const auto& script : scripts_)
            found.push_back({script.second.serial, script.first});
        std::vector<Script*> held = bySerial(&found);
        if (held.empty() && make) {
            Script* script = nullptr;
            if (ScriptCreate(&script) != RC_SUCCESS)
                return nullptr;
            trackScript(script);
            return script;
        }
        return pick(held);
    }

    void trackScript(Script* script)
    {
        ScriptState state;
        state.serial = ++serial_;
        scripts_[script] = state;
        note("script #" + std::to_string(state.serial));
    }

    std::string scriptLabel(Script* script)
    {
        auto found = scripts_.find(script);
        return script == nullptr         ? "no script"
               : found == scripts_.end() ? "script ?"
                                         : "script #" + std::to_string(found->second.serial);
    }

    // The setters of each kind on elements of every kind: another kind refuses (RC_INVALID_CONTEXT) before
    // anything is announced, no element is RC_INVALID_PARAMETER; the right kind reads the value back.
    std::string kindSetter()
    {
        StructureElement* e = choose_.chance(4) ? nullptr : pick(allUsableElements());
        const uint32_t which = choose_.below(28);
        if (which == 19)
            return structureSetter(e);
        if (which >= 20)
            return offsetSetter(e, which - 20);
        static const STRUCTURE_ELEMENT_TYPE owners[] = {
            ELEMENT_NUMBER,      ELEMENT_NUMBER, ELEMENT_NUMBER, ELEMENT_NUMBER,      ELEMENT_NUMBER,
            ELEMENT_NUMBER,      ELEMENT_NUMBER, ELEMENT_NUMBER, ELEMENT_STRING,      ELEMENT_STRING,
            ELEMENT_STRING,      ELEMENT_STRING, ELEMENT_STRING, ELEMENT_GRAMMAR_REF, ELEMENT_GRAMMAR_REF,
            ELEMENT_GRAMMAR_REF, ELEMENT_CUSTOM, ELEMENT_SCRIPT, ELEMENT_NONE};
        const STRUCTURE_ELEMENT_TYPE owner = owners[which];
        const bool right = e != nullptr && (owner == ELEMENT_NONE || elements_[e].kind == owner);
        RC expected = e == nullptr ? RC_INVALID_PARAMETER : right ? RC_SUCCESS : RC_INVALID_CONTEXT;
        uint32_t kind = GRAMMAR_CHANGE_PROPERTY;
        uint32_t scope = GRAMMAR_SCOPE_MAPPING;
        bool silent = false;
        note(label(e) + (e != nullptr ? std::string(" (") + kindName(elements_[e].kind) + ")" : ""));
        // The own values a right-kind setter is expected to leave, read back after the call.
        std::function<std::string()> readBack = [] { return std::string(); };
        const NumberKindData* number =
            right && owner == ELEMENT_NUMBER ? &StructureElementQueryKindData(e)->number : nullptr;
        const StringKindData* string =
            right && owner == ELEMENT_STRING ? &StructureElementQueryKindData(e)->string : nullptr;
        RC rc = RC_SUCCESS;
        const char* name = "kind setter";
        switch (which) {
        case 0: {
            const NUMBER_TYPE type = static_cast<NUMBER_TYPE>(choose_.below(3));
            name = "number type";
            note(std::to_string(type));
            rc = StructureElementNumberSetType(e, type);
            readBack = [=] {
                NUMBER_TYPE now = NUMBER_TYPE_NOT_SET;
                StructureElementNumberQueryType(e, &now);
                return now == type ? std::string() : fail("number type " + std::to_string(now));
            };
            break;
        }
        case 1:
        case 2:
        case 3:
        case 4: {
            static const char* names[] = {"signed", "endianness", "display", "byte alignment"};
            name = names[which - 1];
            const uint32_t value = which == 4 ? (choose_.chance(25) ? 0 : 2 + choose_.below(2))
                                              : choose_.below(which == 1   ? 3
                                                              : which == 2 ? 5
                                                                           : 6);
            note(std::to_string(value));
            if (which == 1)
                rc = StructureElementNumberSetSigned(e, static_cast<SIGNED_TYPE>(value));
            else if (which == 2)
                rc = StructureElementNumberSetEndianess(e, static_cast<ENDIAN_TYPE>(value));
            else if (which == 3)
                rc = StructureElementNumberSetDisplay(e, static_cast<NUMBER_DISPLAY_TYPE>(value));
            else
                rc = StructureElementNumberSetByteAlignment(e, static_cast<BYTE_ALIGNMENT>(value));
            if (which == 3) {
                kind = GRAMMAR_CHANGE_TEXT;
                scope = GRAMMAR_SCOPE_TEXT;
            }
            readBack = [=] {
                uint32_t now = 0;
                if (which == 1) {
                    SIGNED_TYPE answer = SIGNED_TYPE_NOT_SET;
                    StructureElementNumberQuerySigned(e, &answer);
                    now = answer;
                } else if (which == 2) {
                    ENDIAN_TYPE answer = ENDIAN_UNDEFINED;
                    StructureElementNumberQueryEndianess(e, &answer);
                    // Undefined is no value of its own: the chain or the structure answers.
                    now = value == ENDIAN_UNDEFINED ? value : static_cast<uint32_t>(answer);
                } else if (which == 3) {
                    NUMBER_DISPLAY_TYPE answer = NUMBER_DISPLAY_NOT_SET;
                    StructureElementNumberQueryDisplay(e, &answer);
                    now = answer;
                } else {
                    BYTE_ALIGNMENT answer = BYTE_ALIGNMENT_NOT_SET;
                    StructureElementNumberQueryByteAlignment(e, &answer);
                    now = answer;
                }
                return now == value ? std::string() : fail(std::string(name) + " " + std::to_string(now));
            };
            break;
        }
        case 5: {
            const LengthText& text = pick(lengthTexts());
            std::string textString = text.text != nullptr ? text.text : "";
            Text engineText(text.text != nullptr ? &textString : nullptr);
            name = "value expression";
            note("'" + textString + "'");
            Expression* before = number != nullptr ? number->valueExpression : nullptr;
            rc = StructureElementNumberSetValueExpression(e, engineText.get());
            // A text that does not parse keeps what was there; none or an empty one clears it.
            readBack = [=] {
                Expression* now = StructureElementQueryKindData(e)->number.valueExpression;
                const bool cleared = text.text == nullptr || textString.empty();
                // A text that evaluates to nothing may not parse either.
                const bool ok = cleared                 ? now == nullptr
                                : text.kind == TEXT_BAD ? now == before
                                                        : (now != nullptr && now != before) ||
                                                              (text.kind == TEXT_FAILING && now == before);
                return ok ? std::string() : fail("the value expression did not follow '" + textString + "'");
            };
            break;
        }
        case 6: {
            const LengthText& text = choose_.chance(75) ? lengthTexts()[0] : pick(lengthTexts());
            std::string textString = text.text != nullptr ? text.text : "";
            Text engineText(text.text != nullptr ? &textString : nullptr);
            const int64_t value = pickLength();
            const LENGTH_UNIT unit = static_cast<LENGTH_UNIT>(choose_.chance(3) ? 7 : choose_.below(3));
            name = "number length";
            note(std::to_string(value) + " '" + textString + "' unit " + std::to_string(unit));
            NUMBER_TYPE type = NUMBER_TYPE_NOT_SET;
            StructureElementNumberQueryType(e, &type);
            const LENGTH_UNIT counted =
                number == nullptr || unit != LENGTH_UNSPECIFIED ? unit : number->length.unit;
            rc = StructureElementNumberSetLength(e, value, engineText.get(), unit);
            if (right && (unit > LENGTH_UNSPECIFIED || text.kind == TEXT_BAD || text.kind == TEXT_FAILING)) {
                // Refused before anything is announced.
                if (vetoed() || rc == RC_SUCCESS)
                    return fail("a length that cannot be taken was taken");
                return settleCall(name, rc, {rc}, true);
            }
            // Within 1..64 bits or 1..8 bytes; a float 16, 32 or 64 bits.
            readBack = [=] {
                if (text.text != nullptr)
                    return std::string();
                const bool bits = counted == LENGTH_BIT;
                const int64_t limit = bits ? 64 : 8;
                int64_t expectedValue = value < 1 ? 1 : std::min(value, limit);
                if (type == NUMBER_FLOAT)
                    expectedValue = expectedValue <= (bits ? 16 : 2)   ? (bits ? 16 : 2)
                                    : expectedValue <= (bits ? 32 : 4) ? (bits ? 32 : 4)
                                                                       : limit;
                const LengthRead now = lengthOf(e, false);
                if (!now.set || now.text || now.value != expectedValue || now.unit != counted)
                    return fail("number length " + std::to_string(now.value) + " unit " +
                                std::to_string(now.unit) + ", expected " + std::to_string(expectedValue) +
                                " unit " + std::to_string(counted));
                return std::string();
            };
            break;
        }
        case 7: {
            Mask* mask = nullptr;
            if (!choose_.chance(5)) {
                MaskCreate(&mask);
                MaskSetValue(mask, choose_.below(256));
            }
            if (mask == nullptr)
                expected = RC_INVALID_PARAMETER;
            name = "add mask";
            const uint32_t own = number != nullptr && number->masks != nullptr ? number->masks->count : 0;
            rc = StructureElementNumberAddMask(e, mask);
            readBack = [=] {
                int32_t count = 0;
                Mask* last = nullptr;
                StructureElementNumberQueryMaskCount(e, &count);
                StructureElementNumberQueryMaskByIndex(e, count - 1, &last);
                if (count != static_cast<int32_t>(own) + 1 || last != mask)
                    return fail(std::to_string(count) + " masks, the last not the one added");
                return std::string();
            };
            if (mask != nullptr) {
                std::string found = changeAccepted(name, rc, {expected}, true, kind, scope, readBack);
                MaskDestroy(mask);
                return found;
            }
            break;
        }
        case 8: {
            const uint32_t type = choose_.below(6);
            if (right && type > STRING_LENGTH_DELIMITER_TERMINATED)
                expected = RC_INVALID_PARAMETER;
            name = "string type";
            note(std::to_string(type));
            const bool actual =
                string != nullptr && string->length.isSet && string->length.value == STRING_LENGTH_ACTUAL;
            rc = StructureElementStringSetType(e, static_cast<STRING_LENGTH_TYPE>(type));
            readBack = [=] {
                STRING_LENGTH_TYPE now = STRING_LENGTH_NOT_SET;
                StructureElementStringQueryType(e, &now);
                if (type != STRING_LENGTH_NOT_SET && now != type)
                    return fail("string type " + std::to_string(now));
                // A fixed-length string cannot take its size from the data.
                if (type == STRING_LENGTH_FIXED && actual &&
                    lengthOf(e, false).value != STRING_LENGTH_REMAINING)
                    return fail("a fixed-length string still takes its size from the data");
                return std::string();
            };
            break;
        }
        case 9: {
            static const char* const encodings[] = {"UTF-8",        "ISO_8859-1:1987",  "UTF-16",
                                                    "windows-1252", "no-such-encoding", nullptr};
            const char* encoding = encodings[choose_.below(6)];
            name = "encoding";
            note(encoding != nullptr ? encoding : "none");
            rc = StructureElementStringSetEncoding(e, encoding);
            readBack = [=] {
                const StringKindData& now = StructureElementQueryKindData(e)->string;
                StringEncoding answer = nullptr;
                StructureElementStringQueryEncoding(e, &answer);
                if ((encoding != nullptr) != now.encodingIsSet ||
                    (encoding != nullptr && answer != now.encoding))
                    return fail("the encoding did not follow");
                return std::string();
            };
            break;
        }
        case 10: {
            static const struct {
                const char* bytes;
                uint32_t count;
            } delimiters[] = {{"\0", 1}, {"\r\n", 2}, {nullptr, 0}, {nullptr, 3}};
            const auto& delimiter = delimiters[choose_.below(4)];
            if (right && delimiter.bytes == nullptr && delimiter.count > 0)
                expected = RC_INVALID_PARAMETER;
            name = "delimiter";
            note(std::to_string(delimiter.count) + " bytes");
            rc = StructureElementStringSetDelimiter(e, reinterpret_cast<const uint8_t*>(delimiter.bytes),
                                                    delimiter.count);
            readBack = [=] {
                const uint8_t* bytes = nullptr;
                uint32_t count = 0;
                StructureElementStringQueryDelimiter(e, &bytes, &count);
                const StringKindData& now = StructureElementQueryKindData(e)->string;
                const uint32_t own = now.delimiter != nullptr ? now.delimiter->count : 0;
                if (own != delimiter.count ||
                    (delimiter.count > 0 &&
                     (count != delimiter.count || memcmp(bytes, delimiter.bytes, count) != 0)))
                    return fail("the delimiter did not follow");
                return std::string();
            };
            break;
        }
        case 11: {
            static const int64_t values[] = {
                STRING_LENGTH_ACTUAL, STRING_LENGTH_REMAINING, 0, 5, 16, INT64_MAX};
            const bool withText = choose_.chance(20);
            const LengthText& text = withText ? pick(lengthTexts()) : lengthTexts()[0];
            std::string textString = text.text != nullptr ? text.text : "";
            Text engineText(text.text != nullptr ? &textString : nullptr);
            const int64_t value = values[choose_.below(6)];
            name = "string length";
            note(std::to_string(value) + " '" + textString + "'");
            rc = StructureElementStringSetLength(e, value, engineText.get());
            if (right && (text.kind == TEXT_BAD || text.kind == TEXT_FAILING)) {
                if (vetoed() || rc == RC_SUCCESS)
                    return fail("a length text that does not evaluate was taken");
                return settleCall(name, rc, {rc}, true);
            }
            readBack = [=] {
                const LengthRead now = lengthOf(e, false);
                const int64_t expectedValue = value == 0 ? -1 : value;
                if (text.text == nullptr &&
                    (!now.set || now.text || now.value != expectedValue || now.unit != LENGTH_BYTE))
                    return fail("string length " + std::to_string(now.value) + ", expected " +
                                std::to_string(expectedValue));
                return std::string();
            };
            break;
        }
        case 12: {
            StringFactory* factory = nullptr;
            const int g = static_cast<int>(choose_.below(3));
            if (g < 2 && aliveGrammar(g))
                GrammarQueryStringFactory(grammars_[g].grammar, &factory);
            else if (g == 2)
                StringFactoryQueryDefault(&factory);
            name = "string factory";
            silent = true;
            rc = StructureElementStringSetStringFactory(e, factory);
            break;
        }
        case 13:
        case 14:
        case 15: {
            static const char* names[] = {"grammar file name", "grammar UTI", "grammar file extension"};
            static RC (*const setters[])(StructureElement*, const TarnString*) = {
                StructureElementGrammarRefSetFileName, StructureElementGrammarRefSetUTI,
                StructureElementGrammarRefSetFileExtension};
            static RC (*const queries[])(StructureElement*, TarnString**) = {
                StructureElementGrammarRefQueryFileName, StructureElementGrammarRefQueryUTI,
                StructureElementGrammarRefQueryFileExtension};
            bool none = false;
            const std::string value = pickName(nullptr, &none);
            Text text(none ? nullptr : &value);
            name = names[which - 13];
            note("'" + value.substr(0, 20) + "'" + (none ? " (none)" : ""));
            rc = setters[which - 13](e, text.get());
            readBack = [=] {
                TarnString* now = nullptr;
                queries[which - 13](e, &now);
                TarnString* inherited = nullptr;
                queries[which - 13](StructureElementKindParent(e, ELEMENT_GRAMMAR_REF), &inherited);
                const bool ok = none ? now == inherited : now != nullptr && textOf(now) == value;
                return ok ? std::string()
                          : fail(std::string(name) + " answers '" + textOf(now).substr(0, 40) + "'");
            };
            break;
        }
        case 16:
        case 17: {
            Script* script = pickScript(true);
            const bool custom = which == 16;
            name = custom ? "custom script" : "script element's script";
            note(scriptLabel(script));
            Script* own = right ? (custom ? StructureElementQueryKindData(e)->custom.script
                                          : StructureElementQueryKindData(e)->script.script)
                                : nullptr;
            rc = custom ? StructureElementCustomSetScript(e, script)
                        : StructureElementScriptSetScript(e, script);
            readBack = [=] {
                if (own == script && !events_.empty())
                    return fail("the same script again was announced");
                const ElementKindData* data = StructureElementQueryKindData(e);
                Script* now = custom ? data->custom.script : data->script.script;
                Script* answer = nullptr;
                if (custom)
                    StructureElementCustomQueryScript(e, &answer);
                else
                    StructureElementScriptQueryScript(e, &answer);
                if (now != script || (script != nullptr && answer != script))
                    return fail("the element holds " + scriptLabel(now) + ", not " + scriptLabel(script));
                return std::string();
            };
            break;
        }
        default: {
            // Every element keeps a copy of a script of its own.
            Script* script = choose_.chance(20) ? nullptr : pickScript(true);
            name = "element script";
            note(scriptLabel(script));
            rc = StructureElementSetScript(e, script);
            readBack = [=] {
                Script* now = nullptr;
                StructureElementQueryScript(e, &now);
                if (script != nullptr && (now == nullptr || now == script || ScriptCompare(now, script) != 0))
                    return fail("the element's script is no copy of the one given");
                return std::string();
            };
            break;
        }
        }
        std::string found = changeAccepted(name, rc, {expected}, true, kind, scope, readBack);
        if (!found.empty() || e == nullptr || silent)
            return found.empty() && silent && !events_.empty() ? fail("a silent setter announced") : found;
        return otherKindsAnswerAsNone(e);
    }

    // The offset kind's setters, which structure references share. The elements an offset refers to (its
    // size and what it is relative to) are tried on a new offset made here and let go again: a referrer on
    // them would hold them past what the model follows.
    std::string offsetSetter(StructureElement* e, uint32_t which)
    {
        const bool right = e != nullptr && ofFamily(elements_[e].kind, ELEMENT_OFFSET);
        RC expected = e == nullptr ? RC_INVALID_PARAMETER : right ? RC_SUCCESS : RC_INVALID_CONTEXT;
        uint32_t kind = GRAMMAR_CHANGE_PROPERTY;
        uint32_t scope = GRAMMAR_SCOPE_MAPPING;
        const OffsetKindData* data = right ? &StructureElementQueryKindData(e)->offset : nullptr;
        std::function<std::string()> readBack = [] { return std::string(); };
        const char* name = "offset";
        RC rc = RC_SUCCESS;
        note(label(e) + (e != nullptr ? std::string(" (") + kindName(elements_[e].kind) + ")" : ""));
        switch (which) {
        case 0: {
            const NUMBER_DISPLAY_TYPE display = static_cast<NUMBER_DISPLAY_TYPE>(choose_.below(6));
            name = "offset display";
            note(std::to_string(display));
            rc = StructureElementOffsetSetDisplay(e, display);
            kind = GRAMMAR_CHANGE_TEXT;
            scope = GRAMMAR_SCOPE_TEXT;
            readBack = [=] {
                NUMBER_DISPLAY_TYPE now = NUMBER_DISPLAY_NOT_SET;
                StructureElementOffsetQueryDisplay(e, &now);
                return now == display ? std::string() : fail("offset display " + std::to_string(now));
            };
            break;
        }
        case 1: {
            const ENDIAN_TYPE endian = static_cast<ENDIAN_TYPE>(choose_.below(5));
            name = "offset endianness";
            note(std::to_string(endian));
            rc = StructureElementOffsetSetEndianess(e, endian);
            readBack = [=] {
                ENDIAN_TYPE now = ENDIAN_UNDEFINED;
                StructureElementOffsetQueryEndianess(e, &now);
                return endian == ENDIAN_UNDEFINED || now == endian
                           ? std::string()
                           : fail("offset endianness " + std::to_string(now));
            };
            break;
        }
        case 2: {
            const bool follow = choose_.chance(50);
            name = "follow null reference";
            rc = StructureElementOffsetSetFollowNullReference(e, follow);
            readBack = [=] {
                bool now = !follow;
                StructureElementOffsetQueryFollowNullReference(e, &now);
                return now == follow ? std::string() : fail("follows null references " + std::to_string(now));
            };
            break;
        }
        case 3:
        case 5: {
            const bool length = which == 5;
            const LengthText& text = choose_.chance(70) ? lengthTexts()[0] : pick(lengthTexts());
            std::string textString = text.text != nullptr ? text.text : "";
            Text engineText(text.text != nullptr ? &textString : nullptr);
            const int64_t value = pickLength();
            const LENGTH_UNIT unit = static_cast<LENGTH_UNIT>(choose_.chance(3) ? 7 : choose_.below(3));
            name = length ? "offset length" : "additional offset";
            note(std::to_string(value) + " '" + textString + "' unit " + std::to_string(unit));
            // A structure reference's length is its structure's: without one there is none to set.
            const bool noLength = length && right && StructureElementQueryOwnLengthData(e) == nullptr &&
                                  unit <= LENGTH_UNSPECIFIED;
            const LENGTH_DATA* before = data == nullptr ? nullptr
                                        : length        ? StructureElementQueryOwnLengthData(e)
                                                        : &data->additional;
            const LENGTH_UNIT counted = before == nullptr || unit != LENGTH_UNSPECIFIED ? unit : before->unit;
            rc = length ? StructureElementOffsetSetLength(e, value, engineText.get(), unit)
                        : StructureElementOffsetSetAdditionalOffset(e, value, engineText.get(), unit);
            if (right && !noLength &&
                (unit > LENGTH_UNSPECIFIED || text.kind == TEXT_BAD || text.kind == TEXT_FAILING)) {
                if (vetoed() || rc == RC_SUCCESS)
                    return fail("a value that cannot be taken was taken");
                return settleCall(name, rc, {rc}, true);
            }
            if (noLength)
                return settleCall(name, rc, {RC_SUCCESS}, true, true);
            // Lengths within 1..8 whatever the unit; an additional offset of 0 is 0.
            readBack = [=] {
                if (text.text != nullptr)
                    return std::string();
                const LENGTH_DATA* own = nullptr;
                if (length)
                    StructureElementQueryEffectiveLengthData(e, &own, false);
                else
                    StructureElementOffsetQueryAdditionalOffset(e, &own, false);
                const bool structureLength = length && elements_[e].kind == ELEMENT_STRUCTURE_REF;
                int64_t expectedValue = length ? std::min<int64_t>(std::max<int64_t>(value, 1), 8) : value;
                if (structureLength)
                    expectedValue = std::min<int64_t>(std::max<int64_t>(value, 1), 8);
                if (!own->isSet || own->expressionText != nullptr || own->value != expectedValue ||
                    own->unit != counted)
                    return fail(std::string(name) + " " + std::to_string(own->value) + " unit " +
                                std::to_string(own->unit) + ", expected " + std::to_string(expectedValue) +
                                " unit " + std::to_string(counted));
                return std::string();
            };
            break;
        }
        case 4: {
            const LengthText& text = pick(lengthTexts());
            std::string textString = text.text != nullptr ? text.text : "";
            Text engineText(text.text != nullptr ? &textString : nullptr);
            name = "offset value expression";
            note("'" + textString + "'");
            rc = StructureElementOffsetSetValueExpression(e, engineText.get());
            const bool cleared = text.text == nullptr || textString.empty();
            // A text that does not parse is refused before anything is announced.
            if (right && !cleared &&
                (text.kind == TEXT_BAD || (text.kind == TEXT_FAILING && rc != RC_SUCCESS))) {
                if (vetoed() || rc == RC_SUCCESS)
                    return fail("a value expression that does not parse was taken");
                return settleCall(name, rc, {rc}, true);
            }
            readBack = [=] {
                const OffsetKindData& now = StructureElementQueryKindData(e)->offset;
                if (now.valueExpressionPresent == cleared || (now.valueExpression == nullptr) != cleared)
                    return fail("the offset's value expression did not follow '" + textString + "'");
                return std::string();
            };
            break;
        }
        case 6: {
            Structure* s = choose_.chance(20) ? nullptr : pick(liveStructures());
            const bool reference = choose_.chance(50);
            name = reference ? "referenced structure" : "structure reference's structure";
            note(label(s));
            rc = reference ? StructureElementOffsetSetReferencedStructure(e, s)
                           : StructureElementStructRefSetStructure(e, s);
            readBack = [=] {
                Structure* now = nullptr;
                StructureElementOffsetQueryReferencedStructure(e, &now);
                if (StructureElementQueryKindData(e)->offset.structure != s || (s != nullptr && now != s))
                    return fail("refers to " + label(now) + ", not " + label(s));
                return std::string();
            };
            break;
        }
        default: {
            StructureElement* target = choose_.chance(15) ? nullptr : pick(allUsableElements());
            const bool size = choose_.chance(50);
            name = size ? "referenced size" : "relative to";
            if (right && target != nullptr) {
                // A new offset takes the referrer and lets it go with itself.
                StructureElement* fresh = nullptr;
                if (StructureElementCreate(&fresh, ELEMENT_OFFSET, nullptr, choose_.chance(50)) != RC_SUCCESS)
                    return fail("an offset could not be made");
                note("a new offset refers to " + label(target));
                int32_t referrers = 0;
                StructureElementQueryReferrerCount(target, &referrers);
                rc = size ? StructureElementOffsetSetReferencedSize(fresh, target)
                          : StructureElementOffsetSetRelativeTo(fresh, target);
                StructureElement* now = nullptr;
                if (size)
                    StructureElementOffsetQueryReferencedSize(fresh, &now);
                else
                    StructureElementOffsetQueryRelativeTo(fresh, &now);
                int32_t held = 0;
                StructureElementQueryReferrerCount(target, &held);
                const RC released = StructureElementDestroy(fresh);
                int32_t after = 0;
                StructureElementQueryReferrerCount(target, &after);
                std::string found = settleCall(name, rc, {RC_SUCCESS}, false, true);
                if (found.empty() &&
                    (now != target || held != referrers + 1 || after != referrers || released != RC_SUCCESS))
                    found = fail("the new offset refers to " + label(now) + "; referrers " +
                                 std::to_string(referrers) + ", " + std::to_string(held) + ", " +
                                 std::to_string(after));
                return found;
            }
            // None over none changes nothing; another kind refuses first.
            note(label(target));
            if (right)
                target = nullptr;
            rc = size ? StructureElementOffsetSetReferencedSize(e, target)
                      : StructureElementOffsetSetRelativeTo(e, target);
            return settleCall(name, rc, {expected}, true, true);
        }
        }
        std::string found = changeAccepted(name, rc, {expected}, true, kind, scope, readBack);
        if (!found.empty() || e == nullptr)
            return found;
        return otherKindsAnswerAsNone(e);
    }

    // A structure element's structure: a listed or own element refuses another one, and the handle it takes
    // on a structure is tried on a free element made here and let go again.
    std::string structureSetter(StructureElement* e)
    {
        Structure* s = choose_.chance(5) ? nullptr : pick(liveStructures());
        const bool fresh = e != nullptr && (choose_.chance(20) || (elements_[e].kind == ELEMENT_STRUCTURE &&
                                                                   elements_[e].standsFor == nullptr &&
                                                                   elements_[e].holder == nullptr));
        if (fresh) {
            RC rc = StructureElementCreate(&e, ELEMENT_STRUCTURE, nullptr, choose_.chance(50));
            if (rc != RC_SUCCESS)
                return fail("a structure element could not be made");
            note("a new structure element, " + label(s));
            rc = StructureElementStructureSetStructure(e, s);
            std::string found = settleCall("set structure", rc,
                                           {s == nullptr ? RC_INVALID_PARAMETER : RC_SUCCESS}, true, true);
            Structure* held = nullptr;
            StructureElementStructureQueryStructure(e, &held);
            TarnString* mine = nullptr;
            TarnString* theirs = nullptr;
            StructureElementQueryName(e, &mine);
            StructureQueryName(s, &theirs);
            if (found.empty() && rc == RC_SUCCESS && (held != s || textOf(mine) != textOf(theirs)))
                found = fail("the element does not answer the structure it holds");
            const RC released = StructureElementDestroy(e);
            if (found.empty() && released != RC_SUCCESS)
                found = fail("letting the element go answered " + std::to_string(released));
            return found;
        }
        RC expected = RC_SUCCESS;
        if (e == nullptr || s == nullptr)
            expected = RC_INVALID_PARAMETER;
        else if (elements_[e].kind != ELEMENT_STRUCTURE)
            expected = RC_INVALID_CONTEXT;
        else if (elements_[e].standsFor != nullptr)
            expected = elements_[e].standsFor == s ? RC_SUCCESS : RC_INVALID_CONTEXT;
        else if (elements_[e].holder != nullptr)
            expected =
                structureChainHas(elements_[e].holder, s, true) ? RC_INVALID_PARAMETER : RC_INVALID_CONTEXT;
        note(label(e) + " " + label(s));
        const RC rc = StructureElementStructureSetStructure(e, s);
        return settleCall("set structure", rc, {expected}, true, true);
    }

    // ---- Scripts: made, added to grammars, changed while their grammar lives and after it went ----

    std::string scriptOperation()
    {
        const uint32_t choice = choose_.below(12);
        if (choice < 2 || scripts_.empty()) {
            if (scripts_.size() >= 8)
                return std::string();
            Script* script = nullptr;
            RC rc = ScriptCreate(&script);
            if (rc != RC_SUCCESS)
                return fail("ScriptCreate answered " + std::to_string(rc));
            trackScript(script);
            const uint32_t type = choose_.below(9);
            rc = ScriptSetType(script, static_cast<SCRIPT_TYPE>(type));
            scripts_[script].type = type;
            return settleCall("new script", rc, {RC_SUCCESS}, false, true);
        }
        Script* script = pickScript(false);
        ScriptState& state = scripts_[script];
        note(scriptLabel(script));
        if (choice < 5) {
            const int g = static_cast<int>(choose_.below(2));
            if (!aliveGrammar(g))
                return std::string();
            int32_t before = 0;
            GrammarQueryScriptCount(grammars_[g].grammar, &before);
            uint32_t idBefore = 0;
            ScriptQueryId(script, &idBefore);
            // A script bearing an id another script of the grammar bears gets a new one, which the grammar
            // the script told before hears of: left to the unit tests, as for listings.
            Script* bearer = nullptr;
            if (idBefore != 0)
                GrammarQueryScriptById(grammars_[g].grammar, idBefore, &bearer);
            if (bearer != nullptr && bearer != script)
                return std::string();
            note("to grammar " + std::to_string(g) + " type " + std::to_string(state.type));
            const RC rc = GrammarAddScript(grammars_[g].grammar, script);
            const bool listed = listedScriptType(state.type);
            std::string found =
                changeAccepted("add script", rc, {listed ? RC_SUCCESS : RC_INVALID_PARAMETER}, true,
                               GRAMMAR_CHANGE_SCRIPT_ADDED, 0, [&] {
                                   int32_t count = 0;
                                   uint32_t id = 0;
                                   Script* byId = nullptr;
                                   GrammarQueryScriptCount(grammars_[g].grammar, &count);
                                   ScriptQueryId(script, &id);
                                   GrammarQueryScriptById(grammars_[g].grammar, id, &byId);
                                   if (count != before + 1 || id == 0 || (idBefore == 0 && byId != script))
                                       return fail("the grammar counts " + std::to_string(count) +
                                                   " scripts, the script has id " + std::to_string(id));
                                   state.context = g;
                                   return fanOut(g);
                               });
            if (found.empty() && (rc != RC_SUCCESS || vetoed())) {
                int32_t count = 0;
                GrammarQueryScriptCount(grammars_[g].grammar, &count);
                if (count != before)
                    found = fail("a script refused by the grammar was added");
            }
            return found;
        }
        if (choice < 11)
            return changeScript(script, state);
        return settleCall("script released", release(SCRIPT_HANDLE, script), {RC_SUCCESS}, false, true);
    }

    // A script's change reaches the grammar that added it last, while that grammar lives (and passes it on
    // from there); the value stays even when the grammar's callbacks veto.
    std::string changeScript(Script* script, ScriptState& state)
    {
        static const std::vector<std::string> sources = {"", "return 1", "return 2", "x = x + 1"};
        const uint32_t which = choose_.below(5);
        bool announced = true;
        std::pair<bool, std::string> value;
        auto text = [&](const std::vector<std::string>& pool) {
            value =
                choose_.chance(15) ? std::make_pair(false, std::string()) : std::make_pair(true, pick(pool));
        };
        uint32_t type = state.type;
        SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_LUA;
        RC rc = RC_SUCCESS;
        std::pair<bool, std::string>* field = nullptr;
        switch (which) {
        case 0:
        case 1:
        case 2: {
            static const char* names[] = {"source", "name", "description"};
            text(which == 0 ? sources : namePool());
            field = which == 0 ? &state.source : which == 1 ? &state.name : &state.description;
            announced = *field != value;
            Text engine(value.first ? &value.second : nullptr);
            note(std::string(names[which]) + " '" + value.second.substr(0, 20) + "'" +
                 (value.first ? "" : " (none)"));
            rc = which == 0   ? ScriptSetSource(script, engine.get())
                 : which == 1 ? ScriptSetName(script, engine.get())
                              : ScriptSetDescription(script, engine.get());
            break;
        }
        case 3:
            type = choose_.below(9);
            note("type " + std::to_string(type));
            rc = ScriptSetType(script, static_cast<SCRIPT_TYPE>(type));
            state.type = type;
            break;
        default: {
            static const SCRIPT_LANGUAGE languages[] = {SCRIPT_LANGUAGE_UNKNOWN, SCRIPT_LANGUAGE_LUA,
                                                        SCRIPT_LANGUAGE_PYTHON,
                                                        SCRIPT_LANGUAGE_BINARY_TEMPLATE};
            language = languages[choose_.below(4)];
            note("language " + std::to_string(language));
            rc = ScriptSetLanguage(script, language);
            break;
        }
        }
        if (field != nullptr)
            *field = value; // kept whatever the grammar answered
        const int g = state.context;
        const bool reaches = announced && g >= 0 && grammars_[g].alive;
        const uint32_t scope =
            type == SCRIPT_TYPE_ELEMENT || type == SCRIPT_TYPE_DATA_TYPE ? GRAMMAR_SCOPE_TEXT : 0;
        note(reaches ? "reaches grammar " + std::to_string(g) : std::string("reaches no grammar"));
        std::string found = settleCall("change script", rc, {RC_SUCCESS}, false, !reaches);
        if (found.empty() && !vetoed() && reaches)
            found = checkFirstGrammarChange(GRAMMAR_CHANGE_SCRIPT, scope);
        if (found.empty() && !vetoed() && reaches)
            found = fanOut(g);
        if (!found.empty())
            return found;
        // The value is the script's, whatever the grammar said.
        TarnString* now = nullptr;
        switch (which) {
        case 0:
            ScriptQuerySource(script, &now);
            break;
        case 1:
            ScriptQueryName(script, &now);
            break;
        case 2:
            ScriptQueryDescription(script, &now);
            break;
        case 3: {
            SCRIPT_TYPE answer = SCRIPT_TYPE_NONE;
            ScriptQueryType(script, &answer);
            return answer == type ? std::string() : fail("script type " + std::to_string(answer));
        }
        default: {
            SCRIPT_LANGUAGE answer = SCRIPT_LANGUAGE_UNKNOWN;
            ScriptQueryLanguage(script, &answer);
            return answer == language ? std::string() : fail("script language " + std::to_string(answer));
        }
        }
        if ((now != nullptr) != value.first || textOf(now) != value.second)
            return fail("the script answers '" + textOf(now).substr(0, 40) + "'");
        return std::string();
    }

    // ---- Grammar attributes ----

    std::string grammarAttribute()
    {
        const int g = static_cast<int>(choose_.below(2));
        if (!aliveGrammar(g))
            return std::string();
        GrammarState& state = grammars_[g];
        const uint32_t which = choose_.below(8);
        static const char* names[] = {"name",  "file extension", "UTI",       "author",
                                      "email", "description",    "file name", "complete"};
        static const uint32_t changes[] = {GRAMMAR_CHANGE_NAME,      GRAMMAR_CHANGE_FILE_EXTENSION,
                                           GRAMMAR_CHANGE_UTI,       GRAMMAR_CHANGE_AUTHOR,
                                           GRAMMAR_CHANGE_EMAIL,     GRAMMAR_CHANGE_DESCRIPTION,
                                           GRAMMAR_CHANGE_FILE_NAME, GRAMMAR_CHANGE_COMPLETE};
        note("grammar " + std::to_string(g) + " " + names[which]);
        if (which == 7) {
            const bool complete = choose_.chance(50);
            const bool announced = complete != state.complete;
            const RC rc = GrammarSetComplete(state.grammar, complete);
            return attributeSet(g, rc, announced, changes[which], [&] {
                state.complete = complete;
                bool now = !complete;
                GrammarQueryComplete(state.grammar, &now);
                return now == complete ? std::string() : fail("complete answers otherwise");
            });
        }
        static RC (*const setters[])(Grammar*, TarnString*) = {
            GrammarSetName,  GrammarSetFileExtension, GrammarSetUTI,     GrammarSetAuthor,
            GrammarSetEmail, GrammarSetDescription,   GrammarSetFileName};
        static RC (*const queries[])(Grammar*, TarnString**) = {
            GrammarQueryName,  GrammarQueryFileExtension, GrammarQueryUTI,     GrammarQueryAuthor,
            GrammarQueryEmail, GrammarQueryDescription,   GrammarQueryFileName};
        bool none = false;
        const std::string value = choose_.chance(15) ? std::string() : pickName(nullptr, &none);
        const std::pair<bool, std::string> next = {!none, value};
        std::pair<bool, std::string>& stored = state.texts[which];
        // An equal text changes nothing, nor does absent over absent; an empty text counts as absent, except
        // for the file name.
        const bool emptyIsAbsent = which != 6;
        const bool blankBefore = !stored.first || (emptyIsAbsent && stored.second.empty());
        const bool blankAfter = !next.first || (emptyIsAbsent && next.second.empty());
        const bool announced = stored != next && !(blankBefore && blankAfter);
        note("'" + value.substr(0, 20) + "'" + (none ? " (none)" : ""));
        Text text(none ? nullptr : &value);
        const RC rc = setters[which](state.grammar, text.get());
        return attributeSet(g, rc, announced, changes[which], [&] {
            if (announced)
                stored = next;
            TarnString* now = nullptr;
            queries[which](state.grammar, &now);
            if ((now != nullptr) != stored.first || textOf(now) != stored.second)
                return fail(std::string(names[which]) + " answers '" + textOf(now).substr(0, 40) + "'");
            return std::string();
        });
    }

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

    void removeHook(GrammarState* g, const Hook& hook)
    {
        for (auto it = g->hooks.begin(); it != g->hooks.end(); ++it)
            if (it->kind == hook.kind && it->target == hook.target) {
                g->hooks.erase(it);
                return;
            }
    }

    // Before a grammar goes, the forwarders passing changes on to it go too, as a grammar-reference element
    // removes its own when it lets go of the grammar it found.
    RC dropForwardersTo(int target)
    {
        for (int g = 0; g < 2; g++) {
            if (!grammars_[g].alive)
                continue;
            while (std::any_of(grammars_[g].hooks.begin(), grammars_[g].hooks.end(), [&](const Hook& hook) {
                return hook.kind == Hook::FORWARDER && hook.target == target;
            })) {
                const RC rc = GrammarRemoveChangeCallback(
                    grammars_[g].grammar, StructureElementGrammarRefForwardChange, grammars_[target].grammar);
                if (rc != RC_SUCCESS)
                    return rc;
                removeHook(&grammars_[g], {Hook::FORWARDER, target});
            }
        }
        return RC_SUCCESS;
    }

    // How often each grammar hears one change of grammar g, passed along the forwarders: a grammar already on
    // the way hears it no more, a grammar forwarding to itself adds nothing.
    void hearings(int g, std::set<int>* onTheWay, int times, int counts[2])
    {
        if (!grammars_[g].alive || grammars_[g].depth > 0)
            return;
        onTheWay->insert(g);
        for (const Hook& hook : grammars_[g].hooks) {
            if (hook.kind == Hook::RECORDER)
                counts[g] += times;
            else if (hook.kind == Hook::FORWARDER && hook.target != g && onTheWay->count(hook.target) == 0)
                hearings(hook.target, onTheWay, times, counts);
        }
        onTheWay->erase(g);
    }

    // One change of grammar g, announced before and after, as heard by each grammar's recorders.
    std::string fanOut(int g)
    {
        int counts[2] = {0, 0};
        std::set<int> onTheWay;
        hearings(g, &onTheWay, 1, counts);
        for (int h = 0; h < 2; h++) {
            int told = 0;
            for (const Event& event : events_)
                told += event.level == 0 && event.who == grammars_[h].grammar ? 1 : 0;
            if (told != 2 * counts[h])
                return fail("grammar " + std::to_string(h) + " heard a change of grammar " +
                            std::to_string(g) + " " + std::to_string(told) + " times, expected " +
                            std::to_string(2 * counts[h]));
        }
        return std::string();
    }

    std::string forwarder()
    {
        const int from = static_cast<int>(choose_.below(2));
        const int to = choose_.chance(25) ? from : 1 - from;
        if (!aliveGrammar(from) || !aliveGrammar(to))
            return std::string();
        GrammarState& g = grammars_[from];
        const int present =
            static_cast<int>(std::count_if(g.hooks.begin(), g.hooks.end(), [&](const Hook& hook) {
                return hook.kind == Hook::FORWARDER && hook.target == to;
            }));
        RC rc = RC_SUCCESS;
        if (present < 2 && choose_.chance(65)) {
            note("grammar " + std::to_string(from) + " passes its changes on to " + std::to_string(to));
            rc = GrammarAddChangeCallback(g.grammar, StructureElementGrammarRefForwardChange,
                                          grammars_[to].grammar);
            g.hooks.push_back({Hook::FORWARDER, to});
        } else {
            note("grammar " + std::to_string(from) + " passes its changes on to " + std::to_string(to) +
                 " no more");
            rc = GrammarRemoveChangeCallback(g.grammar, StructureElementGrammarRefForwardChange,
                                             grammars_[to].grammar);
            removeHook(&g, {Hook::FORWARDER, to});
        }
        return settleCall("forwarder", rc, {RC_SUCCESS}, false, true);
    }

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
        Model* model;
        int index;
        int grammar;
        Action action;
        int budget; // calls that still act
    };

    static RC onJuggle(Grammar* grammar, const GRAMMAR_CHANGE_DATA* change, void* context)
    {
        Juggler* juggler = static_cast<Juggler*>(context);
        Model* model = juggler->model;
        model->events_.push_back(
            {3, grammar, change->before != 0, change->change, change->scope, true, false, juggler->index});
        if (juggler->budget <= 0)
            return RC_SUCCESS;
        juggler->budget--;
        Grammar* other = model->grammars_[1 - juggler->grammar].grammar;
        RC rc = RC_SUCCESS;
        switch (juggler->action) {
        case Juggler::ADD_RECORDER:
            rc = GrammarAddChangeCallback(grammar, onGrammarChange, model);
            break;
        case Juggler::REMOVE_RECORDER:
            rc = GrammarRemoveChangeCallback(grammar, onGrammarChange, model);
            break;
        case Juggler::REMOVE_SELF:
            rc = GrammarRemoveChangeCallback(grammar, onJuggle, juggler);
            break;
        case Juggler::ADD_SELF:
            rc = GrammarAddChangeCallback(grammar, onJuggle, juggler);
            break;
        case Juggler::REMOVE_OTHER:
            rc = GrammarRemoveChangeCallback(grammar, onJuggle, &model->jugglers_[(juggler->index + 1) % 3]);
            break;
        case Juggler::ADD_FORWARDER:
            rc = GrammarAddChangeCallback(grammar, StructureElementGrammarRefForwardChange, other);
            break;
        default:
            rc = GrammarRemoveChangeCallback(grammar, StructureElementGrammarRefForwardChange, other);
            break;
        }
        if (rc != RC_SUCCESS)
            model->tokenProblem_ = "a juggling callback's change of the list answered " + std::to_string(rc);
        return RC_SUCCESS;
    }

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
              std::vector<Call>* calls)
    {
        const uint64_t lastAtStart = *serial;
        uint64_t called = 0;
        for (;;) {
            auto next = std::find_if(list->begin(), list->end(), [&](const std::pair<Hook, uint64_t>& entry) {
                return entry.second > called;
            });
            if (next == list->end() || next->second > lastAtStart)
                break;
            called = next->second;
            const Hook hook = next->first;
            if (hook.kind == Hook::RECORDER) {
                calls->push_back({0, grammars_[g].grammar, before, -1});
            } else if (hook.kind == Hook::FORWARDER) {
                // The other grammar's own callbacks (it has no jugglers) hear it; its forwarders lead back
                // here or to itself, which passes nothing on.
                const int h = hook.target;
                if (h != g && grammars_[h].alive && grammars_[h].depth == 0)
                    for (const Hook& theirs : grammars_[h].hooks)
                        if (theirs.kind == Hook::RECORDER)
                            calls->push_back({0, grammars_[h].grammar, before, -1});
            } else {
                Juggler& juggler = jugglers_[hook.target];
                calls->push_back({3, grammars_[g].grammar, before, juggler.index});
                if (simulatedBudget_[juggler.index]-- <= 0)
                    continue;
                auto remove = [&](const Hook& gone) {
                    auto found =
                        std::find_if(list->begin(), list->end(), [&](const std::pair<Hook, uint64_t>& entry) {
                            return entry.first.kind == gone.kind && entry.first.target == gone.target;
                        });
                    if (found != list->end())
                        list->erase(found);
                };
                auto add = [&](const Hook& hook) { list->push_back({hook, ++*serial}); };
                switch (juggler.action) {
                case Juggler::ADD_RECORDER:
                    add({Hook::RECORDER, 0});
                    break;
                case Juggler::REMOVE_RECORDER:
                    remove({Hook::RECORDER, 0});
                    break;
                case Juggler::REMOVE_SELF:
                    remove(hook);
                    break;
                case Juggler::ADD_SELF:
                    add(hook);
                    break;
                case Juggler::REMOVE_OTHER:
                    remove({Hook::JUGGLER, (juggler.index + 1) % 3});
                    break;
                case Juggler::ADD_FORWARDER:
                    add({Hook::FORWARDER, 1 - g});
                    break;
                default:
                    remove({Hook::FORWARDER, 1 - g});
                    break;
                }
            }
        }
    }

    // Callbacks that add and remove callbacks, themselves among them, while a change of the grammar is
    // announced: every call is the one the model's walk foresees.
    std::string juggling()
    {
        const int g = static_cast<int>(choose_.below(2));
        if (!aliveGrammar(g) || !aliveGrammar(1 - g) || grammars_[g].hooks.size() > 8)
            return std::string();
        operation_ = "juggling";
        vetoAt_ = -1; // the walk is foreseen call by call
        GrammarState& state = grammars_[g];
        const int count = 1 + static_cast<int>(choose_.below(3));
        std::string plan;
        for (int i = 0; i < 3; i++) {
            jugglers_[i] = {this, i, g, static_cast<Juggler::Action>(choose_.below(7)),
                            1 + static_cast<int>(choose_.below(2))};
            simulatedBudget_[i] = jugglers_[i].budget;
        }
        // The jugglers join the list, now and then with a recorder after them.
        for (int i = 0; i < count; i++) {
            plan += " " + std::to_string(jugglers_[i].action) + "x" + std::to_string(jugglers_[i].budget);
            if (GrammarAddChangeCallback(state.grammar, onJuggle, &jugglers_[i]) != RC_SUCCESS)
                return fail("a juggler could not be added");
            state.hooks.push_back({Hook::JUGGLER, i});
        }
        if (choose_.chance(40)) {
            GrammarAddChangeCallback(state.grammar, onGrammarChange, this);
            state.hooks.push_back({Hook::RECORDER, 0});
        }
        note("grammar " + std::to_string(g) + " jugglers" + plan);
        std::vector<std::pair<Hook, uint64_t>> list;
        uint64_t serial = 0;
        for (const Hook& hook : state.hooks)
            list.push_back({hook, ++serial});
        std::vector<Call> expected;
        if (state.depth == 0) {
            walk(g, &list, &serial, true, &expected);
            walk(g, &list, &serial, false, &expected);
        }
        const bool complete = !state.complete;
        const RC rc = GrammarSetComplete(state.grammar, complete);
        state.complete = complete;
        std::vector<Call> calls;
        for (const Event& event : events_)
            if (event.level == 0 || event.level == 3)
                calls.push_back({event.level, event.who, event.before, event.juggler});
        state.hooks.clear();
        for (const auto& entry : list)
            state.hooks.push_back(entry.first);
        // The jugglers leave, every pair of them.
        for (auto it = state.hooks.begin(); it != state.hooks.end();) {
            if (it->kind == Hook::JUGGLER) {
                GrammarRemoveChangeCallback(state.grammar, onJuggle, &jugglers_[it->target]);
                it = state.hooks.erase(it);
            } else {
                ++it;
            }
        }
        if (!tokenProblem_.empty())
            return tokenProblem_;
        if (rc != RC_SUCCESS)
            return fail("a juggled change answered " + std::to_string(rc));
        if (calls != expected) {
            std::string text = "calls";
            for (const Call& call : calls)
                text += " " + std::to_string(call.level) + (call.who == grammars_[0].grammar ? "g0" : "g1") +
                        (call.before ? "+" : "-") + std::to_string(call.juggler);
            text += ", expected";
            for (const Call& call : expected)
                text += " " + std::to_string(call.level) + (call.who == grammars_[0].grammar ? "g0" : "g1") +
                        (call.before ? "+" : "-") + std::to_string(call.juggler);
            return fail(text);
        }
        // What the jugglers left is what the grammar calls from now on.
        events_.clear();
        return std::string();
    }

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
