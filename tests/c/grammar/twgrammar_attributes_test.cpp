// The grammar's attributes and scripts: which setters announce what, the script lists and their order, ids
// for scripts, scripts that outlive their grammar, and callbacks that add or remove callbacks while they run.
#include "c/twgrammar.h"

#include "c/elementcustom.h"
#include "c/scripts.h"

#include "tests/c/grammar_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace grammar_test;
using Lines = std::vector<std::string>;
using ScriptPtr = Owned<Script, ScriptDestroy>;

// Ownership passes to held before the type and name are set, so a failed step still frees the
// script. The checks are EXPECT, not ASSERT, because ASSERT cannot be used in a function that
// returns a value. With a null name, ScriptSetName is not called at all.
ScriptPtr newScript(SCRIPT_TYPE type, const char* name = nullptr)
{
    Script* script = nullptr;
    EXPECT_EQ(ScriptCreate(&script), RC_SUCCESS);
    ScriptPtr held(script);
    EXPECT_EQ(ScriptSetType(script, type), RC_SUCCESS);
    if (name != nullptr) {
        EXPECT_EQ(ScriptSetName(script, text(name).get()), RC_SUCCESS);
    }
    return held;
}

// One row holds what the shared test body needs to drive one text attribute: the label for failure
// messages, the kind its change is announced as, and its setter and query as plain function
// pointers. emptyIsAbsent says whether setting "" over no text counts as no change.
struct Attribute {
    const char* what;
    uint32_t kind;
    RC (*set)(Grammar*, TarnString*);
    RC (*query)(Grammar*, TarnString**);
    bool emptyIsAbsent;
};

// The file name is the one row with false: setting "" there replaces "no text" by an empty text
// and is announced. Another attribute with the same setter and query signatures needs just a row
// here to get the whole sequence of checks.
const Attribute kAttributes[] = {
    {"name", GRAMMAR_CHANGE_NAME, GrammarSetName, GrammarQueryName, true},
    {"file extension", GRAMMAR_CHANGE_FILE_EXTENSION, GrammarSetFileExtension, GrammarQueryFileExtension,
     true},
    {"UTI", GRAMMAR_CHANGE_UTI, GrammarSetUTI, GrammarQueryUTI, true},
    {"author", GRAMMAR_CHANGE_AUTHOR, GrammarSetAuthor, GrammarQueryAuthor, true},
    {"email", GRAMMAR_CHANGE_EMAIL, GrammarSetEmail, GrammarQueryEmail, true},
    {"description", GRAMMAR_CHANGE_DESCRIPTION, GrammarSetDescription, GrammarQueryDescription, true},
    {"file name", GRAMMAR_CHANGE_FILE_NAME, GrammarSetFileName, GrammarQueryFileName, false},
};

// Each row starts from a new grammar, because the steps build on one another: none, empty, "one",
// "one" again, a refused "two", then cleared. Moving a step changes what the following ones should
// announce.
TEST(GrammarAttributes, SettersAnnounceOnlyARealChange)
{
    for (const Attribute& a : kAttributes) {
        GrammarPtr grammar = newGrammar();
        Events events;
        events.observe(grammar.get());
        // An event line is the observer's label, + for before or - for after, the number of the
        // kind, a slash and the scope. These attributes are all announced with scope 0.
        const std::string before = "G+" + std::to_string(a.kind) + "/0";
        const std::string after = "G-" + std::to_string(a.kind) + "/0";

        EXPECT_EQ(a.set(grammar.get(), nullptr), RC_SUCCESS) << a.what;
        // take() hands over the lines gathered so far and starts again from nothing, so each
        // expectation sees just the events since the previous take().
        EXPECT_EQ(events.take(), Lines{}) << a.what << ": none over absent";
        EXPECT_EQ(a.set(grammar.get(), text("").get()), RC_SUCCESS) << a.what;
        // For the name, "" over none is silent. For the file name the same call gives the before
        // and after pair.
        EXPECT_EQ(events.take(), a.emptyIsAbsent ? Lines{} : Lines({before, after})) << a.what << ": empty";
        // The old text is none for most rows and "" for the file name, but "one" differs from
        // both, so the same pair is expected in either case.
        EXPECT_EQ(a.set(grammar.get(), text("one").get()), RC_SUCCESS) << a.what;
        EXPECT_EQ(events.take(), Lines({before, after})) << a.what;
        EXPECT_EQ(a.set(grammar.get(), text("one").get()), RC_SUCCESS) << a.what;
        EXPECT_EQ(events.take(), Lines{}) << a.what << ": the same text";
        TarnString* stored = nullptr;
        EXPECT_EQ(a.query(grammar.get(), &stored), RC_SUCCESS);
        EXPECT_EQ(utf8Of(stored), "one") << a.what;

        // A veto before leaves the text as it was.
        events.veto(before, RC_CANCELED);
        // The setter hands back the very code the callback returned, not an error of its own.
        EXPECT_EQ(a.set(grammar.get(), text("two").get()), RC_CANCELED) << a.what;
        EXPECT_EQ(a.query(grammar.get(), &stored), RC_SUCCESS);
        EXPECT_EQ(utf8Of(stored), "one") << a.what;
        // Answering RC_SUCCESS lifts the veto. The take() that follows throws away the line left
        // by the refused call, which would otherwise stand in front of the pair expected from
        // clearing.
        events.veto(before, RC_SUCCESS);
        events.take();
        EXPECT_EQ(a.set(grammar.get(), nullptr), RC_SUCCESS) << a.what;
        EXPECT_EQ(events.take(), Lines({before, after})) << a.what << ": cleared";
        // stored still points to "one" from the query above, so the null checked next must have
        // been written by this call.
        EXPECT_EQ(a.query(grammar.get(), &stored), RC_SUCCESS);
        EXPECT_EQ(stored, nullptr) << a.what;
    }
}

TEST(GrammarAttributes, CompleteFlagAnnouncesAChange)
{
    GrammarPtr grammar = newGrammar();
    Events events;
    events.observe(grammar.get());
    // Starts as true so that the false expected below has to come from the query.
    bool complete = true;
    EXPECT_EQ(GrammarQueryComplete(grammar.get(), &complete), RC_SUCCESS);
    EXPECT_FALSE(complete);
    // A new grammar already has false here, so this call is silent. Events are taken after both
    // setters, and the single pair therefore belongs to the change to true.
    EXPECT_EQ(GrammarSetComplete(grammar.get(), false), RC_SUCCESS);
    EXPECT_EQ(GrammarSetComplete(grammar.get(), true), RC_SUCCESS);
    EXPECT_EQ(events.take(), Lines({"G+6/0", "G-6/0"}));
    EXPECT_EQ(GrammarQueryComplete(grammar.get(), &complete), RC_SUCCESS);
    EXPECT_TRUE(complete);
}

// Reads the scripts by index from 0 to count - 1, so the result shows the order in which the index
// runs across the lists of all types. If the count query fails, count stays 0 and the result is
// empty.
std::vector<std::string> scriptNames(Grammar* grammar)
{
    std::vector<std::string> names;
    int32_t count = 0;
    EXPECT_EQ(GrammarQueryScriptCount(grammar, &count), RC_SUCCESS);
    for (int32_t i = 0; i < count; i++) {
        Script* script = nullptr;
        TarnString* name = nullptr;
        EXPECT_EQ(GrammarQueryScriptByIndex(grammar, i, &script), RC_SUCCESS);
        EXPECT_EQ(ScriptQueryName(script, &name), RC_SUCCESS);
        names.push_back(utf8Of(name));
    }
    return names;
}

TEST(GrammarScripts, ListsAreWalkedInTypeOrderAndScriptsGetIds)
{
    GrammarPtr grammar = newGrammar();
    Events events;
    events.observe(grammar.get());
    ScriptPtr inGrammar = newScript(SCRIPT_TYPE_GRAMMAR, "grammar");
    ScriptPtr generic = newScript(SCRIPT_TYPE_GENERIC, "generic");
    ScriptPtr file = newScript(SCRIPT_TYPE_FILE, "file");
    // The scripts are added in an order that differs from the order they are walked in. Were the
    // two the same, the check of names below could not tell type order from order of adding.
    for (Script* script : {inGrammar.get(), generic.get(), file.get()}) {
        EXPECT_EQ(GrammarAddScript(grammar.get(), script), RC_SUCCESS);
    }
    // Each added script gives one pair of kind 17 with scope 0, three pairs for three scripts.
    EXPECT_EQ(events.take(), Lines({"G+17/0", "G-17/0", "G+17/0", "G-17/0", "G+17/0", "G-17/0"}));
    EXPECT_EQ(scriptNames(grammar.get()), Lines({"generic", "file", "grammar"}));

    // The root structure took id 1; scripts then 2 and 3, and the next structure 4.
    uint32_t ids[3] = {};
    // Ids follow the order of adding, not the order of the walk: the grammar script came first and
    // has 2, the generic one 3 and the file one 4.
    EXPECT_EQ(ScriptQueryId(inGrammar.get(), &ids[0]), RC_SUCCESS);
    EXPECT_EQ(ScriptQueryId(generic.get(), &ids[1]), RC_SUCCESS);
    EXPECT_EQ(ScriptQueryId(file.get(), &ids[2]), RC_SUCCESS);
    EXPECT_EQ(ids[0], 2u);
    EXPECT_EQ(ids[1], 3u);
    EXPECT_EQ(ids[2], 4u);
    // Structures draw from the same counter as scripts, so this one gets 5.
    StructurePtr structure = newStructure(grammar.get(), "s");
    uint32_t id = 0;
    EXPECT_EQ(StructureQueryId(structure.get(), &id), RC_SUCCESS);
    EXPECT_EQ(id, 5u);

    Script* found = nullptr;
    EXPECT_EQ(GrammarQueryScriptById(grammar.get(), 3, &found), RC_SUCCESS);
    EXPECT_EQ(found, generic.get());
    // An id that no script bears is not an error: the call succeeds and overwrites found, which
    // still held the generic script, with null. An index outside the scripts is treated
    // differently and refused below.
    EXPECT_EQ(GrammarQueryScriptById(grammar.get(), 99, &found), RC_SUCCESS);
    EXPECT_EQ(found, nullptr);
    // Three scripts have the indexes 0 to 2, so 3 is the first one past the end.
    EXPECT_EQ(GrammarQueryScriptByIndex(grammar.get(), 3, &found), RC_OUT_OF_RANGE);
    EXPECT_EQ(GrammarQueryScriptByIndex(grammar.get(), -1, &found), RC_OUT_OF_RANGE);
    GrowArray<Script*> all;
    EXPECT_EQ(GrammarQueryAllScripts(grammar.get(), &all), RC_SUCCESS);
    // Stops the test on a wrong count, since all[2] below needs three entries.
    ASSERT_EQ(all.count, 3u);
    EXPECT_EQ(all[0], generic.get());
    EXPECT_EQ(all[2], inGrammar.get());
    ScriptList* list = nullptr;
    // Asking for the list of a type that has no scripts yet succeeds with null and does not create
    // the list.
    EXPECT_EQ(GrammarQueryScriptList(grammar.get(), SCRIPT_TYPE_SELECTION, &list), RC_SUCCESS);
    EXPECT_EQ(list, nullptr) << "made with its first script";
    EXPECT_EQ(GrammarQueryScriptList(grammar.get(), SCRIPT_TYPE_FILE, &list), RC_SUCCESS);
    ASSERT_NE(list, nullptr);
    SCRIPT_TYPE type = SCRIPT_TYPE_NONE;
    EXPECT_EQ(ScriptListQueryType(list, &type), RC_SUCCESS);
    EXPECT_EQ(type, SCRIPT_TYPE_FILE);
}

TEST(GrammarScripts, TypesWithoutAListAreRefused)
{
    GrammarPtr grammar = newGrammar();
    Events events;
    events.observe(grammar.get());
    // The numbers are cast to the enumeration, so values outside those with a list, up to the
    // largest 32-bit one, reach GrammarAddScript unchanged.
    for (const uint32_t type : {0u, 5u, 8u, 0xFFFFFFFFu}) {
        ScriptPtr script = newScript(static_cast<SCRIPT_TYPE>(type));
        EXPECT_EQ(GrammarAddScript(grammar.get(), script.get()), RC_INVALID_PARAMETER) << type;
        // Starts at 1 so that the 0 below is known to be written by the query. An id of 0 means
        // the script has none: a refused script must not be left with an id of the grammar.
        uint32_t id = 1;
        EXPECT_EQ(ScriptQueryId(script.get(), &id), RC_SUCCESS);
        EXPECT_EQ(id, 0u) << type;
    }
    int32_t count = -1;
    EXPECT_EQ(GrammarQueryScriptCount(grammar.get(), &count), RC_SUCCESS);
    EXPECT_EQ(count, 0);
    // The type is checked before anything is announced, so observers hear nothing of the refused
    // scripts.
    EXPECT_EQ(events.take(), Lines{});
}

TEST(GrammarScripts, ScriptChangesReachTheGrammarWithTheirTypesScope)
{
    GrammarPtr grammar = newGrammar();
    ScriptPtr dataType = newScript(SCRIPT_TYPE_DATA_TYPE);
    ScriptPtr file = newScript(SCRIPT_TYPE_FILE);
    ASSERT_EQ(GrammarAddScript(grammar.get(), dataType.get()), RC_SUCCESS);
    ASSERT_EQ(GrammarAddScript(grammar.get(), file.get()), RC_SUCCESS);
    // Observed only after both scripts are in, so the events of adding them do not mix with those
    // of changing them.
    Events events;
    events.observe(grammar.get());
    EXPECT_EQ(ScriptSetSource(dataType.get(), text("return 1").get()), RC_SUCCESS);
    EXPECT_EQ(ScriptSetSource(file.get(), text("return 1").get()), RC_SUCCESS);
    // Both are the same kind of change, 16, but the scope depends on the type of the script: 1 for
    // the data type script and 0 for the file script.
    EXPECT_EQ(events.take(), Lines({"G+16/1", "G-16/1", "G+16/0", "G-16/0"}));
    // A veto reaches the script's caller; the source stays changed.
    events.veto("G+16/0", RC_CANCELED);
    EXPECT_EQ(ScriptSetSource(file.get(), text("return 2").get()), RC_CANCELED);
    TarnString* source = nullptr;
    EXPECT_EQ(ScriptQuerySource(file.get(), &source), RC_SUCCESS);
    EXPECT_EQ(utf8Of(source), "return 2");
}

TEST(GrammarScripts, ScriptsOutlivingTheirGrammarTellNobody)
{
    // The script and the element's owner are declared outside the inner block, so both are still
    // alive when the grammar and the structure are released at its end.
    ScriptPtr shared = newScript(SCRIPT_TYPE_DATA_TYPE);
    ElementPtr custom;
    {
        GrammarPtr grammar = newGrammar();
        StructurePtr structure = newStructure(grammar.get(), "s");
        StructureElement* made = nullptr;
        ASSERT_EQ(StructureElementCreate(&made, ELEMENT_CUSTOM, text("c").get(), true), RC_SUCCESS);
        // custom owns the element from here on, while made stays usable as a plain pointer inside
        // the block.
        custom.reset(made);
        ASSERT_EQ(StructureElementCustomSetScript(made, shared.get()), RC_SUCCESS);
        append(structure.get(), made);
        Script* found = nullptr;
        uint32_t id = 0;
        EXPECT_EQ(ScriptQueryId(shared.get(), &id), RC_SUCCESS);
        // The script was not added by hand. Finding it under its id shows that appending the
        // element entered it in the grammar, which is what makes the release below worth checking.
        EXPECT_EQ(GrammarQueryScriptById(grammar.get(), id, &found), RC_SUCCESS);
        EXPECT_EQ(found, shared.get()) << "appending a custom element shares its script with the grammar";
    }
    // The grammar is gone; the script, held by the test and the element, is changed: a callback left on it
    // would reach freed memory.
    EXPECT_EQ(ScriptSetSource(shared.get(), text("return 3").get()), RC_SUCCESS);
    // A second setter is tried as well, since a type change is another way for the script to
    // notify whoever still listens to it.
    EXPECT_EQ(ScriptSetType(shared.get(), SCRIPT_TYPE_FILE), RC_SUCCESS);
}

TEST(GrammarScripts, StructureOutlivingItsGrammarSharesNoScript)
{
    ScriptPtr listed = newScript(SCRIPT_TYPE_DATA_TYPE);
    ScriptPtr unlisted = newScript(SCRIPT_TYPE_ELEMENT);
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get(), "s");
    // Keeps the bare address for the calls after the release. It can be used only because the
    // structure, still held, keeps the grammar's record in memory.
    Grammar* released = grammar.get();
    grammar.reset();
    bool gone = false;
    EXPECT_EQ(GrammarQueryReleased(released, &gone), RC_SUCCESS);
    EXPECT_TRUE(gone) << "the structure keeps the record, not the members";
    // The grammar has no lists left to take the scripts: the elements go in without sharing them (a list
    // made now would be lost with the record, and the script would tell it of its changes after it went).
    std::vector<ElementPtr> customs;
    // One script has a type with a list and the other a type without. In a living grammar the
    // second would make the append fail with RC_INVALID_PARAMETER; here the grammar's lists are
    // not consulted, and both elements go in.
    for (Script* script : {listed.get(), unlisted.get()}) {
        StructureElement* made = nullptr;
        ASSERT_EQ(StructureElementCreate(&made, ELEMENT_CUSTOM, nullptr, true), RC_SUCCESS);
        customs.emplace_back(made);
        ASSERT_EQ(StructureElementCustomSetScript(made, script), RC_SUCCESS);
        int32_t index = -1;
        EXPECT_EQ(StructureAppendElement(structure.get(), made, &index), RC_SUCCESS);
        uint32_t id = 1;
        EXPECT_EQ(ScriptQueryId(script, &id), RC_SUCCESS);
        EXPECT_EQ(id, 0u) << "no grammar gave it an id";
    }
    // The type of this script has a list, so the refusal is due to the state of the grammar:
    // RC_INVALID_CONTEXT, not RC_INVALID_PARAMETER.
    EXPECT_EQ(GrammarAddScript(released, listed.get()), RC_INVALID_CONTEXT);
    // This gives up the structure that kept the record, so released must not be used after this
    // line. The script is then changed to show that it tells nobody.
    structure.reset();
    EXPECT_EQ(ScriptSetSource(listed.get(), text("return 1").get()), RC_SUCCESS);
}

TEST(GrammarScripts, CustomElementWhoseScriptHasNoListIsNotAppended)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get(), "s");
    ScriptPtr script = newScript(SCRIPT_TYPE_ELEMENT);
    StructureElement* made = nullptr;
    ASSERT_EQ(StructureElementCreate(&made, ELEMENT_CUSTOM, text("c").get(), true), RC_SUCCESS);
    ElementPtr custom(made);
    ASSERT_EQ(StructureElementCustomSetScript(made, script.get()), RC_SUCCESS);
    int32_t index = -1;
    // The script is refused because its type has no list, and the append fails as a whole. The
    // checks that follow look at each trace it could leave: the count, the lookup by name and the
    // element's link to its structure.
    EXPECT_EQ(StructureAppendElement(structure.get(), made, &index), RC_INVALID_PARAMETER);
    EXPECT_EQ(countOf(structure.get()), 0);
    EXPECT_EQ(elementNamed(structure.get(), "c"), nullptr);
    Structure* enclosing = nullptr;
    EXPECT_EQ(StructureElementQueryEnclosingStructure(made, &enclosing), RC_SUCCESS);
    EXPECT_EQ(enclosing, nullptr);
    // With a listed type it goes in, and a second element sharing the script adds it no more.
    ASSERT_EQ(ScriptSetType(script.get(), SCRIPT_TYPE_DATA_TYPE), RC_SUCCESS);
    // The same element that was refused is offered again, which works only if the failed attempt
    // left it free to be taken.
    EXPECT_EQ(StructureAppendElement(structure.get(), made, &index), RC_SUCCESS);
    // made is used again for the second element. The first one is still owned by custom.
    ASSERT_EQ(StructureElementCreate(&made, ELEMENT_CUSTOM, text("d").get(), true), RC_SUCCESS);
    ElementPtr second(made);
    ASSERT_EQ(StructureElementCustomSetScript(made, script.get()), RC_SUCCESS);
    append(structure.get(), made);
    int32_t count = 0;
    EXPECT_EQ(GrammarQueryScriptCount(grammar.get(), &count), RC_SUCCESS);
    // Two elements and one script: the grammar lists the script once, however many elements share
    // it.
    EXPECT_EQ(count, 1);
}

// Callbacks that change the callback list while a notification runs.
struct Juggler {
    // The object is registered as the callback's context by its address, so it has to stay in
    // place for as long as the callback may run.
    Grammar* grammar = nullptr;
    // All jugglers of a test write to one vector, so it shows the order of the calls among them
    // and not just how many there were.
    std::vector<std::string>* calls = nullptr;
    // Runs after the call has been recorded, so the record is complete even if the action removes
    // the callback or releases the grammar. Left empty, the juggler just records.
    std::function<void()> onCall;
    std::string label;
    // Static, because the grammar takes a plain function pointer. The object comes back through
    // context.
    static RC run(Grammar*, const GRAMMAR_CHANGE_DATA* change, void* context)
    {
        Juggler* juggler = static_cast<Juggler*>(context);
        juggler->calls->push_back(juggler->label + (change->before ? "+" : "-"));
        if (juggler->onCall)
            juggler->onCall();
        // Success in every case, so a walk that ends early in these tests was not stopped by a
        // failing callback.
        return RC_SUCCESS;
    }
};

TEST(GrammarCallbacks, CallbacksChangingTheListAreEachCalledAtMostOnce)
{
    GrammarPtr grammar = newGrammar();
    std::vector<std::string> calls;
    Juggler a{grammar.get(), &calls, nullptr, "a"};
    Juggler b{grammar.get(), &calls, nullptr, "b"};
    Juggler c{grammar.get(), &calls, nullptr, "c"};
    // Sized once and not grown afterwards. The addresses of the elements are registered as
    // contexts, and growing the vector would move them.
    std::vector<Juggler> added(300);
    for (Juggler& j : added)
        j = Juggler{grammar.get(), &calls, nullptr, "n"};
    // a removes itself and b, then adds many (the array grows and moves); c stays.
    bool once = false;
    a.onCall = [&] {
        // Keeps the removing and adding to a single run, should a be called again.
        if (once)
            return;
        once = true;
        EXPECT_EQ(GrammarRemoveChangeCallback(grammar.get(), Juggler::run, &a), RC_SUCCESS);
        EXPECT_EQ(GrammarRemoveChangeCallback(grammar.get(), Juggler::run, &b), RC_SUCCESS);
        for (Juggler& j : added) {
            EXPECT_EQ(GrammarAddChangeCallback(grammar.get(), Juggler::run, &j), RC_SUCCESS);
        }
    };
    for (Juggler* j : {&a, &b, &c}) {
        ASSERT_EQ(GrammarAddChangeCallback(grammar.get(), Juggler::run, j), RC_SUCCESS);
    }
    EXPECT_EQ(GrammarSetName(grammar.get(), text("x").get()), RC_SUCCESS);
    // In the walk before the change, a removes itself and b, so b is not reached, and the 300 new
    // callbacks are not called in the walk that was running when they were added. The walk after
    // the change calls c and then the new ones: 2 + 1 + 300 = 303 lines.
    std::vector<std::string> expected = {"a+", "c+"};
    expected.push_back("c-");
    expected.insert(expected.end(), added.size(), "n-");
    EXPECT_EQ(calls, expected);
}

TEST(GrammarCallbacks, ACallbackReleasingTheGrammarEndsTheWalk)
{
    // A bare pointer instead of GrammarPtr, because the callback gives up the only handle and an
    // owner would release it a second time.
    Grammar* grammar = nullptr;
    ASSERT_EQ(GrammarCreate(&grammar, nullptr, true, "test", nullptr), RC_SUCCESS);
    std::vector<std::string> calls;
    Juggler first{grammar, &calls, nullptr, "first"};
    Juggler second{grammar, &calls, nullptr, "second"};
    first.onCall = [&] { EXPECT_EQ(GrammarDestroy(grammar, nullptr), RC_SUCCESS); };
    ASSERT_EQ(GrammarAddChangeCallback(grammar, Juggler::run, &first), RC_SUCCESS);
    ASSERT_EQ(GrammarAddChangeCallback(grammar, Juggler::run, &second), RC_SUCCESS);
    // The walk is started directly instead of through a setter, so just the walk itself has to
    // cope with the grammar going away under it. It ends with success and does not reach second.
    EXPECT_EQ(GrammarNotifyWillChange(grammar, GRAMMAR_CHANGE_NAME, 0), RC_SUCCESS);
    EXPECT_EQ(calls, Lines({"first+"}));
}

} // namespace

namespace {

// Returns 0, the value of a script without an id, if the query fails.
uint32_t idOf(const Script* script)
{
    uint32_t id = 0;
    EXPECT_EQ(ScriptQueryId(script, &id), RC_SUCCESS);
    return id;
}

// A grammar's script ids name its scripts: ids brought in from elsewhere neither collide nor come again.
TEST(GrammarScripts, IdsStayUniqueWithScriptsFromElsewhere)
{
    GrammarPtr grammar = newGrammar();
    ScriptPtr brought = newScript(SCRIPT_TYPE_FILE, "brought");
    // The id is set before the script is added. No script of this grammar bears 7, so it is kept.
    ASSERT_EQ(ScriptSetId(brought.get(), 7), RC_SUCCESS);
    ASSERT_EQ(GrammarAddScript(grammar.get(), brought.get()), RC_SUCCESS);
    EXPECT_EQ(idOf(brought.get()), 7u);
    ScriptPtr fresh = newScript(SCRIPT_TYPE_FILE, "fresh");
    ASSERT_EQ(GrammarAddScript(grammar.get(), fresh.get()), RC_SUCCESS);
    // Without the script brought in, the counter would have given 2, as the root structure took 1.
    // It now goes on from 7 + 1.
    EXPECT_EQ(idOf(fresh.get()), 8u) << "the counter moved past the id brought in";
    ScriptPtr clash = newScript(SCRIPT_TYPE_GENERIC, "clash");
    ASSERT_EQ(ScriptSetId(clash.get(), 7), RC_SUCCESS);
    ASSERT_EQ(GrammarAddScript(grammar.get(), clash.get()), RC_SUCCESS);
    // The script that came first keeps 7, and the newcomer gets the next id from the counter, 9.
    EXPECT_EQ(idOf(clash.get()), 9u) << "another script bore its id";
    // Looking each script up by its own id would give back the wrong one if two of them shared an
    // id.
    for (Script* script : {brought.get(), fresh.get(), clash.get()}) {
        Script* found = nullptr;
        EXPECT_EQ(GrammarQueryScriptById(grammar.get(), idOf(script), &found), RC_SUCCESS);
        EXPECT_EQ(found, script);
    }

    // A custom element whose script bears another script's id still brings its script in.
    StructurePtr structure = newStructure(grammar.get(), "s");
    ScriptPtr custom = newScript(SCRIPT_TYPE_DATA_TYPE, "custom");
    // 8 is the id that fresh was given above, so this script too must get another when its element
    // is appended.
    ASSERT_EQ(ScriptSetId(custom.get(), 8), RC_SUCCESS);
    StructureElement* made = nullptr;
    ASSERT_EQ(StructureElementCreate(&made, ELEMENT_CUSTOM, text("c").get(), true), RC_SUCCESS);
    ElementPtr element(made);
    ASSERT_EQ(StructureElementCustomSetScript(made, custom.get()), RC_SUCCESS);
    append(structure.get(), made);
    Script* found = nullptr;
    EXPECT_EQ(GrammarQueryScriptById(grammar.get(), idOf(custom.get()), &found), RC_SUCCESS);
    EXPECT_EQ(found, custom.get());
    // Only the difference is checked, not the number, as the structure made in between draws from
    // the same counter.
    EXPECT_NE(idOf(custom.get()), 8u);
}

} // namespace
