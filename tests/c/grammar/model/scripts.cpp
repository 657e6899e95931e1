// Scripts, grammar attributes, and change callbacks that forward between the grammars or change their list.
#include "tests/c/grammar/model/grammar_model_impl.h"

namespace grammar_model {

// Performs one random step on the scripts and returns an empty string when nothing is wrong. Of
// the twelve draws, 0 and 1 create a script, 2 to 4 hand one to a grammar, 5 to 10 change one
// through changeScript, and 11 releases one.
std::string ModelImpl::scriptOperation()
{
    const uint32_t choice = choose_.below(12);
    // With no script to work on, any draw falls back to creating one, so the code below can count
    // on pickScript having something to choose from.
    if (choice < 2 || scripts_.empty()) {
        // At most eight scripts live at once; a creation drawn beyond that ends the step without
        // any engine call.
        if (scripts_.size() >= 8)
            return std::string();
        Script* script = nullptr;
        RC rc = ScriptCreate(&script);
        if (rc != RC_SUCCESS)
            return fail("ScriptCreate answered " + std::to_string(rc));
        // The script is tracked before its type is set, so the model already knows it when
        // ScriptSetType answers an error and settleCall reports that.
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
        // The count is taken before the call because both outcomes are judged against it: one more
        // after an accepted add, the same after a refused one.
        int32_t before = 0;
        GrammarQueryScriptCount(grammars_[g].grammar, &before);
        uint32_t idBefore = 0;
        ScriptQueryId(script, &idBefore);
        // A script bearing an id another script of the grammar bears gets a new one, which the grammar
        // the script told before hears of: left to the unit tests, as for listings.
        Script* bearer = nullptr;
        // Id 0 marks a script that has not been given an id yet, so there is nothing to look up
        // and bearer stays null.
        if (idBefore != 0)
            GrammarQueryScriptById(grammars_[g].grammar, idBefore, &bearer);
        // Only a different script with the same id ends the step. If the bearer is the script
        // itself, it is added again, and the count must still rise by one.
        if (bearer != nullptr && bearer != script)
            return std::string();
        note("to grammar " + std::to_string(g) + " type " + std::to_string(state.type));
        const RC rc = GrammarAddScript(grammars_[g].grammar, script);
        // The type last set decides the answer expected: a type that listedScriptType turns down
        // must bring RC_INVALID_PARAMETER instead of success.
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
                               // After an add the script must have a nonzero id. The lookup by id
                               // has to lead back to it only if it came without one, since that id
                               // was handed out by this very call.
                               if (count != before + 1 || id == 0 || (idBefore == 0 && byId != script))
                                   return fail("the grammar counts " + std::to_string(count) +
                                               " scripts, the script has id " + std::to_string(id));
                               // From here on changeScript expects the script's changes to be
                               // heard by grammar g, replacing whichever grammar took it before.
                               state.context = g;
                               return fanOut(g);
                           });
        // A refusal may come from the type or from a veto; in both cases the grammar must count
        // exactly as many scripts as before.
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
std::string ModelImpl::changeScript(Script* script, ScriptState& state)
{
    static const std::vector<std::string> sources = {"", "return 1", "return 2", "x = x + 1"};
    const uint32_t which = choose_.below(5);
    // Only the three text cases below compare with the old value. Setting the type or the language
    // is expected to be announced even when the value stays the same.
    bool announced = true;
    std::pair<bool, std::string> value;
    // Draws a text as a pair of presence and content. An absent text is {false, ""}, which differs
    // from a present but empty one, {true, ""}.
    auto text = [&](const std::vector<std::string>& pool) {
        value = choose_.chance(15) ? std::make_pair(false, std::string()) : std::make_pair(true, pick(pool));
    };
    // Starts from the type the script already has, because the scope expected further down depends
    // on the type even when a text or the language is what changes.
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
        // Must be worked out before the stored field is overwritten. Going from absent to an empty
        // text counts as a change here, unlike for most grammar attributes.
        announced = *field != value;
        // An absent text goes to the engine as a null pointer, a present one as a string, even if
        // it is empty.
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
        // Recorded at once, whatever the grammar answers, since a later add to a grammar is judged
        // by this type.
        state.type = type;
        break;
    default: {
        static const SCRIPT_LANGUAGE languages[] = {SCRIPT_LANGUAGE_UNKNOWN, SCRIPT_LANGUAGE_LUA,
                                                    SCRIPT_LANGUAGE_PYTHON, SCRIPT_LANGUAGE_BINARY_TEMPLATE};
        // The language is not kept in the model's state; the local variable is enough because it
        // is read back before this method returns.
        language = languages[choose_.below(4)];
        note("language " + std::to_string(language));
        rc = ScriptSetLanguage(script, language);
        break;
    }
    }
    if (field != nullptr)
        *field = value; // kept whatever the grammar answered
    const int g = state.context;
    // A grammar hears the change only if something changed, the script was once added to a
    // grammar, and that grammar still lives. A negative context means that no grammar took the
    // script.
    const bool reaches = announced && g >= 0 && grammars_[g].alive;
    // Scripts of the element and data type kinds must announce a text scope, others scope 0. When
    // the type itself changes, the new type counts, not the old one.
    const uint32_t scope =
        type == SCRIPT_TYPE_ELEMENT || type == SCRIPT_TYPE_DATA_TYPE ? GRAMMAR_SCOPE_TEXT : 0;
    note(reaches ? "reaches grammar " + std::to_string(g) : std::string("reaches no grammar"));
    std::string found = settleCall("change script", rc, {RC_SUCCESS}, false, !reaches);
    // The kind, scope and number of the announcements are compared only when the change was heard
    // and no callback vetoed it; after a veto only the value is checked below.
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
    // Presence and content are compared separately, so an engine that turns an absent text into an
    // empty one, or the reverse, is noticed.
    if ((now != nullptr) != value.first || textOf(now) != value.second)
        return fail("the script answers '" + textOf(now).substr(0, 40) + "'");
    return std::string();
}

// Sets one random attribute of a random grammar. Draws 0 to 6 are texts that share one path
// through parallel tables, and 7 is the complete flag with its own path. Both hand attributeSet
// the expected announcement and a lambda that reads the value back.
std::string ModelImpl::grammarAttribute()
{
    const int g = static_cast<int>(choose_.below(2));
    if (!aliveGrammar(g))
        return std::string();
    GrammarState& state = grammars_[g];
    const uint32_t which = choose_.below(8);
    // The names, changes, setters and queries are all indexed by the same draw, so their order has
    // to agree. A new text attribute needs an entry at the same place in each of them.
    static const char* names[] = {"name",  "file extension", "UTI",       "author",
                                  "email", "description",    "file name", "complete"};
    static const uint32_t changes[] = {GRAMMAR_CHANGE_NAME,      GRAMMAR_CHANGE_FILE_EXTENSION,
                                       GRAMMAR_CHANGE_UTI,       GRAMMAR_CHANGE_AUTHOR,
                                       GRAMMAR_CHANGE_EMAIL,     GRAMMAR_CHANGE_DESCRIPTION,
                                       GRAMMAR_CHANGE_FILE_NAME, GRAMMAR_CHANGE_COMPLETE};
    note("grammar " + std::to_string(g) + " " + names[which]);
    // Has to return before the setters and queries are indexed, because those tables hold seven
    // entries and end at 6.
    if (which == 7) {
        const bool complete = choose_.chance(50);
        const bool announced = complete != state.complete;
        const RC rc = GrammarSetComplete(state.grammar, complete);
        return attributeSet(g, rc, announced, changes[which], [&] {
            state.complete = complete;
            // Starts as the opposite of the value set, so that a query which leaves the variable
            // untouched fails the comparison.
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
    // The first branch gives an empty text that is present, as none stays false; only pickName can
    // ask for an absent one.
    const std::string value = choose_.chance(15) ? std::string() : pickName(nullptr, &none);
    const std::pair<bool, std::string> next = {!none, value};
    std::pair<bool, std::string>& stored = state.texts[which];
    // An equal text changes nothing, nor does absent over absent; an empty text counts as absent, except
    // for the file name.
    const bool emptyIsAbsent = which != 6;
    // For example, an absent name set to an empty text is blank before and after, so no
    // announcement is expected although the pairs differ. For the file name, index 6, the same
    // step makes blankAfter false and is announced.
    const bool blankBefore = !stored.first || (emptyIsAbsent && stored.second.empty());
    const bool blankAfter = !next.first || (emptyIsAbsent && next.second.empty());
    const bool announced = stored != next && !(blankBefore && blankAfter);
    note("'" + value.substr(0, 20) + "'" + (none ? " (none)" : ""));
    Text text(none ? nullptr : &value);
    const RC rc = setters[which](state.grammar, text.get());
    return attributeSet(g, rc, announced, changes[which], [&] {
        // An unannounced set must leave the old value in place: an absent name set to an empty
        // text still has to read back as null, so stored keeps {false, ""}.
        if (announced)
            stored = next;
        TarnString* now = nullptr;
        queries[which](state.grammar, &now);
        if ((now != nullptr) != stored.first || textOf(now) != stored.second)
            return fail(std::string(names[which]) + " answers '" + textOf(now).substr(0, 40) + "'");
        return std::string();
    });
}

// Takes out one entry, the first with the same kind and target, because the same callback may be
// registered several times and each removal counts for one. Without a match the list stays as it
// is.
void ModelImpl::removeHook(GrammarState* g, const Hook& hook)
{
    for (auto it = g->hooks.begin(); it != g->hooks.end(); ++it)
        if (it->kind == hook.kind && it->target == hook.target) {
            // The erase invalidates the iterator, so the method has to leave the loop right here.
            g->hooks.erase(it);
            return;
        }
}

// Before a grammar goes, the forwarders passing changes on to it go too, as a grammar-reference element
// removes its own when it lets go of the grammar it found.
RC ModelImpl::dropForwardersTo(int target)
{
    // The target itself is visited too, since a grammar may forward to itself.
    for (int g = 0; g < 2; g++) {
        if (!grammars_[g].alive)
            continue;
        // Repeats because forwarder() lets the same pair be registered twice. Each pass takes one
        // entry from the engine and one from the model; without the model's removal the loop would
        // not end.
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
void ModelImpl::hearings(int g, std::set<int>* onTheWay, int times, int counts[2])
{
    // A grammar that is gone, or whose depth is above zero, is expected to hear nothing and to
    // pass nothing on.
    if (!grammars_[g].alive || grammars_[g].depth > 0)
        return;
    onTheWay->insert(g);
    for (const Hook& hook : grammars_[g].hooks) {
        // Recorders add up. If grammar 0 has one recorder and two forwarders to grammar 1, which
        // has one recorder, the counts become 1 and 2.
        if (hook.kind == Hook::RECORDER)
            counts[g] += times;
        else if (hook.kind == Hook::FORWARDER && hook.target != g && onTheWay->count(hook.target) == 0)
            hearings(hook.target, onTheWay, times, counts);
    }
    // The set holds the current path, not everything visited. Taking g out again lets a second
    // forwarder to the same grammar count once more.
    onTheWay->erase(g);
}

// One change of grammar g, announced before and after, as heard by each grammar's recorders.
std::string ModelImpl::fanOut(int g)
{
    int counts[2] = {0, 0};
    std::set<int> onTheWay;
    hearings(g, &onTheWay, 1, counts);
    for (int h = 0; h < 2; h++) {
        // Each level 0 event of the grammar is counted, whatever its kind, so events_ may hold
        // nothing but this one change when fanOut is called.
        int told = 0;
        for (const Event& event : events_)
            told += event.level == 0 && event.who == grammars_[h].grammar ? 1 : 0;
        // Each recorder hears a change twice, before and after. Counts of 1 and 2 thus call for 2
        // and 4 events.
        if (told != 2 * counts[h])
            return fail("grammar " + std::to_string(h) + " heard a change of grammar " + std::to_string(g) +
                        " " + std::to_string(told) + " times, expected " + std::to_string(2 * counts[h]));
    }
    return std::string();
}

// Adds or removes one forwarder between the grammars, or from a grammar to itself, and keeps the
// hooks in step with the engine's list so that hearings and walk can foresee who is called.
std::string ModelImpl::forwarder()
{
    const int from = static_cast<int>(choose_.below(2));
    const int to = choose_.chance(25) ? from : 1 - from;
    if (!aliveGrammar(from) || !aliveGrammar(to))
        return std::string();
    GrammarState& g = grammars_[from];
    const int present = static_cast<int>(std::count_if(g.hooks.begin(), g.hooks.end(), [&](const Hook& hook) {
        return hook.kind == Hook::FORWARDER && hook.target == to;
    }));
    RC rc = RC_SUCCESS;
    // No more than two forwarders for the same pair are added. Otherwise one is removed, also when
    // none is present; the engine must answer success then too, and removeHook changes nothing.
    if (present < 2 && choose_.chance(65)) {
        note("grammar " + std::to_string(from) + " passes its changes on to " + std::to_string(to));
        rc = GrammarAddChangeCallback(g.grammar, StructureElementGrammarRefForwardChange,
                                      grammars_[to].grammar);
        // Appended at the end because walk takes the order of the hooks as the order in which
        // callbacks are called.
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

// A callback that records its call and then, while its budget lasts, edits the very list it is
// being called from. It answers success throughout, so it never vetoes the change; a failed edit
// reaches juggling() through tokenProblem_.
RC ModelImpl::onJuggle(Grammar* grammar, const GRAMMAR_CHANGE_DATA* change, void* context)
{
    Juggler* juggler = static_cast<Juggler*>(context);
    ModelImpl* model = juggler->model;
    // Recorded before the budget is looked at, since a juggler that has spent its budget is still
    // called and walk foresees that call as well.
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
        // The next juggler in the ring, so juggler 2 names juggler 0. It may not be registered at
        // all, and the removal is still expected to succeed.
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

// Plays through one announcement of grammar g, before or after, without touching the engine. It
// appends the calls it foresees and edits the list as the jugglers would, so the list and the
// serial carry over to the next walk.
void ModelImpl::walk(int g, std::vector<std::pair<Hook, uint64_t>>* list, uint64_t* serial, bool before,
                     std::vector<Call>* calls)
{
    // Entries added during this walk get higher serials and are not called until the next one.
    // With serials 1 to 3 at the start, an added entry gets 4 and is passed over here.
    const uint64_t lastAtStart = *serial;
    uint64_t called = 0;
    for (;;) {
        // The search starts anew after each call, because a juggler may have changed the vector
        // and left iterators into it invalid. Entries stand in rising serial order, so the first
        // one above the last called is next; one removed before its turn is simply not found.
        auto next = std::find_if(list->begin(), list->end(), [&](const std::pair<Hook, uint64_t>& entry) {
            return entry.second > called;
        });
        if (next == list->end() || next->second > lastAtStart)
            break;
        called = next->second;
        // Copied, since the edits below may move or erase the entry it came from.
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
            // Mirrors the budget check in onJuggle on a separate counter, as the real budget must
            // still be whole when the engine runs. A budget of 1 acts on the first call and only
            // records on the second.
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
std::string ModelImpl::juggling()
{
    const int g = static_cast<int>(choose_.below(2));
    // The other grammar must live too, because the forwarder actions use it as their context. The
    // limit on the hooks keeps the list from growing round after round.
    if (!aliveGrammar(g) || !aliveGrammar(1 - g) || grammars_[g].hooks.size() > 8)
        return std::string();
    operation_ = "juggling";
    vetoAt_ = -1; // the walk is foreseen call by call
    GrammarState& state = grammars_[g];
    const int count = 1 + static_cast<int>(choose_.below(3));
    std::string plan;
    // All three are set up even if fewer join the list, since REMOVE_OTHER may name one that was
    // not registered.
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
    // Serials start at 1 in the order of registration, so walk can begin with 0 as the last one
    // called.
    uint64_t serial = 0;
    for (const Hook& hook : state.hooks)
        list.push_back({hook, ++serial});
    std::vector<Call> expected;
    // The second walk goes on with the list and budgets the first one left. A recorder added in
    // the before pass is therefore expected to be called in the after pass.
    if (state.depth == 0) {
        walk(g, &list, &serial, true, &expected);
        walk(g, &list, &serial, false, &expected);
    }
    // Flipping the flag guarantees a real change; setting the same value would not be announced.
    const bool complete = !state.complete;
    const RC rc = GrammarSetComplete(state.grammar, complete);
    state.complete = complete;
    std::vector<Call> calls;
    for (const Event& event : events_)
        if (event.level == 0 || event.level == 3)
            calls.push_back({event.level, event.who, event.before, event.juggler});
    // The list the walks ended with replaces the hooks, added recorders and forwarders included.
    state.hooks.clear();
    for (const auto& entry : list)
        state.hooks.push_back(entry.first);
    // The jugglers leave, every pair of them.
    for (auto it = state.hooks.begin(); it != state.hooks.end();) {
        // One removal for each entry left. A juggler that adds itself with a budget of 2 stands in
        // the list three times by now: once from the start and once more from each pass.
        if (it->kind == Hook::JUGGLER) {
            GrammarRemoveChangeCallback(state.grammar, onJuggle, &jugglers_[it->target]);
            it = state.hooks.erase(it);
        } else {
            ++it;
        }
    }
    // Looked at only after the jugglers have left, so that these returns leave none of them
    // registered when the next round sets them up anew.
    if (!tokenProblem_.empty())
        return tokenProblem_;
    if (rc != RC_SUCCESS)
        return fail("a juggled change answered " + std::to_string(rc));
    // Order counts as well as number: the calls must match the foreseen ones one by one.
    if (calls != expected) {
        std::string text = "calls";
        // Each call prints as level, grammar, + for before or - for after, and juggler index, so
        // 3g0+1 is juggler 1 called before a change of grammar 0. Recorders carry the index -1.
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

} // namespace grammar_model
